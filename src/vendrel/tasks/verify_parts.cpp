#include "vendrel/tasks/verify_parts.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/tasks/merge.h"
#include "vendrel/tasks/part.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/tasks/report_part.h"
#include "vendrel/base/result_output.h"
#include "vendrel/base/textfile.h"
#include "vendrel/formats/threads.h"
#include "vendrel/tasks/verify.h"
#include "vendrel/tasks/verify_report.h"
#include "vendrel/base/workdir.h"

namespace vendrel {
namespace {

// A report part's head stands on its first line; only its opening is looked at to find it.
constexpr size_t kHeadBytes = 512;
// The report's lines go out in pieces of about this much.
constexpr size_t kOutPiece = size_t{1} << 20;

bool Before(const Timestamp& a, const Timestamp& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanos < b.nanos;
}

std::string KeyName(NameKey key) { return key == NameKey::kPath ? "path" : "name"; }

Plan ReadPlanOrStop(const std::string& PlanPath) {
  Plan plan;
  std::string err;
  if (!ReadPlan(PlanPath, &plan, &err)) {
    WriteLog(err);
    Panic("Unable to read plan: " + PlanPath);
  }
  return plan;
}

// The report part of each part of `plan` in `dir`, with its head, checked against the plan,
// the definition `mark`, the key `key` and each other.
std::vector<std::string> FindReports(const Plan& plan, const std::string& dir,
                                     const DefinitionMark& mark, NameKey key,
                                     std::vector<ReportPartHead>* heads) {
  const size_t parts = plan.ranges.size();
  std::vector<std::string> files(parts);
  heads->assign(parts, ReportPartHead());
  std::string root;  // the walked source of the first part found, cleaned
  const std::string plan_source = PlanSource(plan, LogicalWorkingDirectory());
  for (const std::string& path : FilesOfPartsDirectory(dir)) {
    TextLimits limits;
    limits.max_bytes = kHeadBytes;
    const TextFile file = ReadTextFile(path, limits);  // anything but a regular file is none
    if (file.outcome != TextFile::kRead || !IsReportPart(file.text)) continue;
    ReportPartReader reader;
    ReportPartHead head;
    std::string err;
    if (!reader.Open(path, &head, &err)) {
      Panic("Not a report part of plan " + plan.uid + ": " + path + " (" + err + ")");
    }
    if (head.plan != plan.uid) {
      Panic("Report part of another plan: " + path + " (plan " + head.plan + ", not " +
            plan.uid + ")");
    }
    if (head.parts != parts) {
      Panic("Not a report part of plan " + plan.uid + ": " + path + " (part " +
            std::to_string(head.part) + " of " + std::to_string(head.parts) + ", not of " +
            std::to_string(parts) + ")");
    }
    if (!files[head.part].empty()) {
      Panic("Report part " + std::to_string(head.part) + " given twice: " + files[head.part] +
            " and " + path);
    }
    if (head.definition.uid != mark.uid) {
      Panic("Report part of another definition: " + path + " (uid " + head.definition.uid +
            ", not " + mark.uid + ")");
    }
    if (head.definition != mark) {
      Panic("Report part of another definition: " + path +
            " (the definition's size or modification time differs: saved again since)");
    }
    // The tree is the plan's by its absolute path, and every part names it alike, since the
    // report's lines show it as the parts were given it.
    if (head.absolute_source != plan_source ||
        (!root.empty() && CleanPath(head.source) != root)) {
      Panic("Report part of another tree: " + path + " (source '" + head.source +
            "', the plan's '" + plan_source + "')");
    }
    root = CleanPath(head.source);
    if (head.key != key) {
      Panic("Report part made under another names key: " + path + " ('" + KeyName(head.key) +
            "', here '" + KeyName(key) + "')");
    }
    files[head.part] = path;
    (*heads)[head.part] = std::move(head);
  }
  for (size_t k = 0; k < parts; ++k) {
    if (files[k].empty()) {
      Panic("Missing report part " + std::to_string(k) + " of " + std::to_string(parts) +
            " of plan " + plan.uid + " in " + dir);
    }
  }
  return files;
}

// Reads every finding of the report part at `path` into `each`; a part that is cut short,
// changed or not well formed, or names a resource the definition does not have, is a fatal
// stop.
template <class Each>
void ReadFindings(const std::string& path, size_t resources, const Each& each) {
  ReportPartReader reader;
  ReportPartHead head;
  std::string err;
  if (!reader.Open(path, &head, &err)) {
    Panic("Report part cut short or changed: " + path + " (" + err + ")");
  }
  StoredFinding f;
  while (reader.Next(&f, &err)) {
    if (f.holds && f.resource != CheckedDefinition::kNone && f.resource >= resources) {
      Panic("Report part cut short or changed: " + path + " (a resource the definition does "
            "not have)");
    }
    each(f.View());
  }
  if (!err.empty()) Panic("Report part cut short or changed: " + path + " (" + err + ")");
}

}  // namespace

bool VerifyPart(const std::string& ConfigPath, const std::string& SourcePath,
                const std::string& DefinitionPath, const std::string& PlanPath,
                const std::string& part, const std::string& ReportPath) {
  const Plan plan = ReadPlanOrStop(PlanPath);
  ReportPartHead head;
  head.plan = plan.uid;
  head.parts = plan.ranges.size();
  std::string err;
  if (!PartIndex(part, head.parts, &head.part, &err)) Panic(err);
  if (!PartSource(plan, SourcePath, &head.source, &head.absolute_source, &err)) Panic(err);
  // The definition's file as it stands before it is read: the combining step finds it so.
  std::string mark_err;
  const bool marked = MarkDefinition(DefinitionPath, "", &head.definition, &mark_err);
  // The report part's temporary file is made before the walk, so a part that cannot be saved
  // fails at once.
  ReportPartWriter writer;
  if (!writer.Open(ReportPath, &err)) {
    WriteLog("Error saving to '" + ReportPath + "': " + err);
    return false;
  }
  const PartRange range(plan, head.part);
  const WalkFilter filter = [&range](std::string_view rel, bool is_directory) {
    return is_directory ? range.Reaches(rel) : range.Holds(rel);
  };
  const Verifier& verifier =
      CheckTree(ConfigPath, SourcePath, DefinitionPath, filter, &head.definition.uid);
  if (!marked) Panic(mark_err);  // read after all: it changed while it was read
  head.key = verifier.key();
  head.start = verifier.now();
  SetMemoryUse("saving '" + ReportPath + "'");
  bool ok = writer.Begin(head, &err);
  verifier.ForEachFinding([&](const Finding& f) { ok = ok && writer.Add(f, &err); });
  if (!ok || !writer.Commit(&err)) {
    WriteLog("Error saving to '" + ReportPath + "': " + err);
    return false;
  }
  return true;
}

int CombineReports(const std::string& ConfigPath, const std::string& DefinitionPath,
                   const std::string& PlanPath, const std::string& ReportsDir) {
  const Plan plan = ReadPlanOrStop(PlanPath);
  DefinitionMark mark;
  std::string mark_err;
  const bool marked = MarkDefinition(DefinitionPath, "", &mark, &mark_err);
  VerifyInputs inputs = LoadVerifyInputs(ConfigPath, DefinitionPath);
  if (!marked) Panic(mark_err);
  mark.uid = inputs.uid;
  std::vector<ReportPartHead> heads;
  const std::vector<std::string> files =
      FindReports(plan, ReportsDir, mark, inputs.key, &heads);
  // The definition as VERIFY holds it, kept to the end of the process as VERIFY keeps its.
  static CheckedDefinition* kept = nullptr;
  delete kept;
  kept = new CheckedDefinition(std::move(inputs.resources), ThreadCount());
  const CheckedDefinition& definition = *kept;
  SetMemoryUse("combining the report parts in '" + ReportsDir + "'");
  ReportBuilder builder(definition, inputs.key, CleanPath(heads[0].source));
  // One VERIFY over the tree would have started when the first part did.
  Timestamp start = heads[0].start;
  for (size_t k = 0; k < files.size(); ++k) {
    if (Before(heads[k].start, start)) start = heads[k].start;
    ReadFindings(files[k], definition.size(), [&](const Finding& f) { builder.Hold(k, f); });
  }
  std::string out;
  for (size_t k = 0; k < files.size(); ++k) {
    ReadFindings(files[k], definition.size(), [&](const Finding& f) {
      builder.Add(k, f, &out);
      if (out.size() >= kOutPiece) {
        PrintOut(out, /*line_feed=*/false);
        out.clear();
      }
    });
  }
  const int status = builder.Finish(start, &out);
  PrintOut(out, /*line_feed=*/false);
  return status;
}

}  // namespace vendrel
