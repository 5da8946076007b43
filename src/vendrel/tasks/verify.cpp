#include "vendrel/tasks/verify.h"

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vendrel/base/ascii.h"
#include "vendrel/formats/config.h"
#include "vendrel/formats/definition_file.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/formats/matchkey.h"
#include "vendrel/formats/names_record.h"
#include "vendrel/base/paths.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/base/result_output.h"
#include "vendrel/tree/scan.h"
#include "vendrel/formats/threads.h"
#include "vendrel/tree/walk.h"

namespace vendrel {
namespace {

// Files are measured as generation measures them: digest and record count in one pass.
constexpr bool kDigest = true;
constexpr bool kCount = true;

// Digests in hexadecimal compare in either letter case.
bool EqualHex(std::string_view a, std::string_view b) { return EqualsIgnoringAsciiCase(a, b); }

}  // namespace

Verifier::Verifier(List<CheckedResource> resources, const Timestamp& now, size_t threads)
    : definition_(std::move(resources), threads),
      now_(now),
      holder_(definition_.size(), kNone) {}

std::string Verifier::Differences(const CheckedResource& r, const FileFacts& facts) {
  std::string differs;
  auto add = [&differs](const std::string& part) {
    if (!differs.empty()) differs += ", ";
    differs += part;
  };
  if (r.Length != facts.size) {
    add("length " + std::to_string(r.Length) + " -> " + std::to_string(facts.size));
  }
  if (!r.HashValue.empty() && !EqualHex(r.HashValue, facts.digest_hex)) add("digest");
  if (r.HasRecordCount) {
    const std::string measured = std::to_string(facts.line_feeds);
    if (r.RecordCount != measured) add("records " + r.RecordCount + " -> " + measured);
  }
  return differs;
}

Verifier::FileCheck Verifier::Check(const std::string& path, const std::string& name,
                                    const FileFacts& facts) const {
  FileCheck check;
  if (!LeftOutReason(path, facts).empty()) {
    check.left_out = true;
    return check;
  }
  const std::string_view document_name =
      DocumentNameOf(RelativeToRoot(clean_root_, path, name), name, key_);
  check.key = MatchKey(document_name, FileUrl(document_name));
  check.hash = KeyIndex::Hash(check.key);
  check.resource = definition_.Find(check.key, check.hash);
  const std::string& unreadable = facts.open_error.empty() ? facts.read_error : facts.open_error;
  if (!unreadable.empty()) {
    check.unreadable = true;
    check.detail = ShortReason(path, unreadable);
  } else if (check.resource != kNone) {
    check.detail = Differences(definition_[check.resource], facts);
  }
  return check;
}

void Verifier::Add(const std::string& path, FileCheck check) {
  if (check.left_out) return;
  size_t slot = check.resource;
  size_t* holder_of_new = nullptr;
  if (check.resource == kNone) {
    size_t k = new_index_.Find(check.hash, [&](size_t p) { return new_keys_[p] == check.key; });
    if (k == KeyIndex::kNone) {
      k = new_keys_.size();
      new_index_.Insert(check.hash, k);
      new_keys_.push_back(std::move(check.key));
      new_holder_.push_back(kNone);
    }
    holder_of_new = &new_holder_[k];
    slot = definition_.size() + k;
  }
  size_t& holder = holder_of_new != nullptr ? *holder_of_new : holder_[check.resource];
  if (holder != kNone) {
    Entry& earlier = entries_[holder];
    if (earlier.finding != FindingKind::kUnreadable) {
      earlier.finding = FindingKind::kShadowed;
      earlier.detail.clear();
    }
  }
  Entry entry{FindingKind::kMatch, path, std::move(check.detail), slot};
  if (check.unreadable) {
    entry.finding = FindingKind::kUnreadable;
  } else if (check.resource == kNone) {
    entry.finding = FindingKind::kNew;
  } else if (!entry.detail.empty()) {
    entry.finding = FindingKind::kChanged;
  }
  holder = entries_.size();
  entries_.push_back(std::move(entry));
}

void Verifier::AddFailure(const std::string& path, const std::string& failure) {
  entries_.push_back(Entry{FindingKind::kFailure, path, failure, kNone});
}

void Verifier::ForEachFinding(const std::function<void(const Finding&)>& fn) const {
  const size_t resources = definition_.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    Finding f;
    f.kind = e.finding;
    f.path = e.path;
    f.detail = e.detail;
    if (e.slot != kNone) {
      if (e.slot < resources) {
        f.holds = holder_[e.slot] == i;
        f.resource = e.slot;
      } else {
        f.holds = new_holder_[e.slot - resources] == i;
        f.key = new_keys_[e.slot - resources];
      }
    }
    fn(f);
  }
}

VerifyReport Verifier::Finish() const {
  // One walk is one part: the same builder as the combining step of VERIFY in parts.
  ReportBuilder builder(definition_, key_, clean_root_);
  ForEachFinding([&](const Finding& f) { builder.Hold(0, f); });
  VerifyReport report;
  ForEachFinding([&](const Finding& f) { builder.Add(0, f, &report.text); });
  report.status = builder.Finish(now_, &report.text);
  return report;
}

VerifyInputs LoadVerifyInputs(const std::string& ConfigPath,
                              const std::string& DefinitionPath) {
  SetMemoryUse("reading the configuration");
  configuration config = NewConfiguration();
  if (!ConfigPath.empty()) config.LoadConfig(ConfigPath);
  // An invalid setting stops the run before the definition is read.
  NameKey key = NameKey::kName;
  if (!ParseNameKey(config.names, &key)) FatalLog(InvalidNameKeyText(config.names));
  SetMemoryUse("loading '" + DefinitionPath + "'");
  List<CustomValue> custom;
  VerifyInputs inputs;
  std::string err;
  std::tie(inputs.resources, err) =
      LoadForVerify(DefinitionPath, ThreadCount(), &custom, &inputs.uid);
  if (!err.empty()) {
    WriteLog(err);
    Panic("Unable to load existing Vendrel defintion: " + DefinitionPath);
  }
  // The key the definition records counts where no configuration sets one.
  inputs.key = KeyInForce(config, &custom, DefinitionPath);
  return inputs;
}

const Verifier& CheckTree(const std::string& ConfigPath, const std::string& SourcePath,
                          const std::string& DefinitionPath, const WalkFilter& filter,
                          std::string* uid) {
  VerifyInputs inputs = LoadVerifyInputs(ConfigPath, DefinitionPath);
  *uid = inputs.uid;
  SetMemoryUse("checking '" + SourcePath + "'");
  // The verifier outlives the run, as generation's definition does: freeing its records and
  // index one by one would only delay the end of the process, which hands all of its memory
  // back at once. It is kept, reachable from here, until the next call or the end.
  static Verifier* kept = nullptr;
  delete kept;
  kept = new Verifier(std::move(inputs.resources), Now(), ThreadCount());
  Verifier& verifier = *kept;
  verifier.SetNaming(inputs.key, CleanPath(SourcePath));
  // The walk and the reads of generation without the resources: the same driver, the same
  // pool of workers measuring ahead, the same progress line. Each file is checked on the
  // thread that measured it; only its place among the findings is settled here, in walk
  // order. Walk failures go on to the report instead of ending the run.
  TreeScan<Verifier::FileCheck> scan;
  scan.workers = WorkerCount(SourcePath);
  scan.digest = kDigest;
  scan.count = kCount;
  scan.progress = true;
  scan.filter = filter;
  // The definition itself, when it lies in the tree, is left out as generation leaves out
  // its output.
  scan.exclude = IdentityOf(DefinitionPath);
  scan.after_measure = [&](TreeScan<Verifier::FileCheck>::Job& job, size_t) {
    job.payload = verifier.Check(job.path, job.name, job.facts);
  };
  scan.in_order = [&](TreeScan<Verifier::FileCheck>::Job& job) {
    Verifier::FileCheck& check = job.payload;
    if (check.left_out) {
      // The files that generation leaves out get its log lines.
      bool logged = false;
      const std::string left_out = LeftOutReason(job.path, job.facts, &logged);
      if (logged && !left_out.empty()) WriteLog(left_out);
    }
    verifier.Add(job.path, std::move(check));
  };
  scan.failed = [&](const std::string& path, bool examined, const std::string& failure) {
    // Only the source itself comes with that path; without it there is nothing to check.
    if (!examined && path == SourcePath) Panic(failure);
    verifier.AddFailure(path, failure);
  };
  ScanTree(SourcePath, scan);
  return verifier;
}

int VerifyTree(const std::string& ConfigPath, const std::string& SourcePath,
               const std::string& DefinitionPath) {
  std::string uid;
  const VerifyReport report =
      CheckTree(ConfigPath, SourcePath, DefinitionPath, nullptr, &uid).Finish();
  PrintOut(report.text, /*line_feed=*/false);
  return report.status;
}

}  // namespace vendrel
