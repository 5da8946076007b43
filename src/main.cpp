// The entry point: reads the command line into `params`, runs the one task it names (INIT,
// PLAN, GEN, UPDATE, MERGE, VERIFY, PRUNE or RECON) and prints the result lines, or the text
// that --help or --version asks for. Exit status 0 whenever the dispatch ends, an unknown task
// included, and the result lines reached stdout (else 1), except that VERIFY and PRUNE give
// their own; the fatal reports end the run earlier with 1 or 2, a stop signal by that signal.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vendrel/program/cli.h"
#include "vendrel/formats/config.h"
#include "vendrel/base/fast_paths.h"
#include "vendrel/base/fatal.h"
#include "vendrel/tasks/generate.h"
#include "vendrel/base/logging.h"
#include "vendrel/tasks/merge.h"
#include "vendrel/tasks/part.h"
#include "vendrel/tasks/plan_walk.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/tasks/prune.h"
#include "vendrel/base/result_output.h"
#include "vendrel/tasks/update.h"
#include "vendrel/tasks/verify.h"
#include "vendrel/tasks/verify_parts.h"

namespace {

// The working directory, or empty when the platform cannot report one.
std::string WorkingDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

// Raises the soft limit of open descriptors to the hard one: the walk holds a directory per
// level of its path, and each file in flight its directory: the soft limit (commonly 1,024)
// is the one the process is held to, the hard one only bounds it. Nothing in the
// process waits on descriptors through select(), whose sets end at descriptor 1,023. A
// refusal leaves the limit as it is; the walk keeps to whatever limit there is.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

using vendrel::params;

// A check made before a task runs: when `fails` holds, the run ends with `message`.
struct Check {
  bool (*fails)();
  const char* message;
};

constexpr Check kNeedsConfig{[] { return params.configPath.empty(); },
                             "Missing 'config' parameter"};
constexpr Check kNeedsSource{[] { return params.sourcePath.empty(); },
                             "Missing 'source' parameter"};
constexpr Check kNeedsOutput{[] { return params.outputPath.empty(); },
                             "Missing 'output' parameter"};
constexpr Check kNeedsPlan{[] { return params.planPath.empty(); }, "Missing 'plan' parameter"};
constexpr Check kNeedsParts{[] { return params.parts.empty(); }, "Missing 'parts' parameter"};

// The source given on the command line, or empty when the task is to take the plan's.
std::string GivenSource() { return params.sourceSet ? params.sourcePath : std::string(); }

// Ends the run with "WHAT not saved to: PATH" when the file was not saved (a file that was
// not saved is never reported as created); else prints "Created VENDREL KIND: PATH".
int Created(bool saved, const char* what, const char* kind, const std::string& path) {
  if (!saved) vendrel::Panic(std::string(what) + " not saved to: " + path);
  vendrel::PrintOut(std::string("Created VENDREL ") + kind + ": " + path);
  return 0;
}

// One task: the word that names it, when it is chosen over a later entry of the same word
// (`chosen`, null for always), the checks made in order before it runs, and the run itself,
// which prints its own result lines and gives the exit status (null: nothing to run).
struct Task {
  const char* word;
  bool (*chosen)();
  std::vector<Check> checks;
  int (*run)();
};

const std::vector<Task>& Tasks() {
  static const std::vector<Task> tasks = {
      {"INIT", nullptr, {kNeedsConfig},
       [] {
         vendrel::SetMemoryUse("saving '" + params.configPath + "'");
         const vendrel::configuration config = vendrel::NewConfiguration();
         return Created(config.SaveConfig(params.configPath), "Configuration", "INI definition",
                        params.configPath);
       }},
      {"PLAN", nullptr, {kNeedsSource, kNeedsOutput, kNeedsParts},
       [] {
         return Created(vendrel::PlanDirectory(params.sourcePath, params.outputPath, params.parts),
                        "Plan", "plan", params.outputPath);
       }},
      {"GEN", nullptr,
       {kNeedsSource, kNeedsOutput,
        {[] { return params.planPath.empty() && !params.part.empty(); },
         "Missing 'plan' parameter"}},
       [] {
         const bool saved =
             params.planPath.empty()
                 ? vendrel::ProcessDirectory(params.configPath, params.sourcePath,
                                             params.recursive, params.outputPath)
                 : vendrel::ProcessPart(params.configPath, GivenSource(), params.outputPath,
                                        params.planPath, params.part);
         return Created(saved, "Definition", "definition", params.outputPath);
       }},
      {"UPDATE", nullptr, {kNeedsSource, kNeedsOutput},
       [] {
         return Created(
             vendrel::UpdateDirectory(params.configPath, params.sourcePath, params.outputPath),
             "Definition", "definition", params.outputPath);
       }},
      {"MERGE", nullptr, {kNeedsPlan, kNeedsSource, kNeedsOutput},
       [] {
         return Created(vendrel::MergeParts(params.configPath, params.sourcePath,
                                            params.outputPath, params.planPath),
                        "Definition", "definition", params.outputPath);
       }},
      // VERIFY in parts: a report part (--report), or the combining step (--reports).
      {"VERIFY",
       [] { return !params.planPath.empty() || !params.report.empty() || !params.reports.empty(); },
       {kNeedsPlan, kNeedsOutput,
        {[] { return !params.report.empty() && !params.reports.empty(); },
         "Give --report (a part) or --reports (the combining step), not both"},
        {[] { return params.report.empty() && params.reports.empty(); },
         "Missing 'report' parameter"}},
       [] {
         if (!params.reports.empty()) {
           return vendrel::CombineReports(params.configPath, params.outputPath, params.planPath,
                                          params.reports);
         }
         return Created(vendrel::VerifyPart(params.configPath, GivenSource(), params.outputPath,
                                            params.planPath, params.part, params.report),
                        "Report part", "report part", params.report);
       }},
      {"VERIFY", nullptr, {kNeedsSource, kNeedsOutput},
       [] { return vendrel::VerifyTree(params.configPath, params.sourcePath, params.outputPath); }},
      {"PRUNE", nullptr, {kNeedsSource, kNeedsOutput},
       [] {
         return vendrel::PruneTree(params.configPath, params.sourcePath, params.outputPath,
                                   params.dryRun);
       }},
      {"RECON", nullptr, {}, nullptr},
  };
  return tasks;
}

// The entry of the table that `word` names, or null for an unknown task.
const Task* FindTask(const std::string& word) {
  for (const Task& task : Tasks()) {
    if (word == task.word && (task.chosen == nullptr || task.chosen())) return &task;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  vendrel::GuardProcess();  // standard descriptors, stop signals, SIGPIPE, memory exhaustion
  RaiseDescriptorLimit();
  // A misspelt switch would leave its fast path on without a word.
  for (const std::string& name : vendrel::UnknownSlowPaths()) {
    vendrel::WriteLog("VENDREL_SLOW: '" + name + "' names no fast path; ignored");
  }

  params.sourcePath = WorkingDirectory();
  params.configPath.clear();
  params.outputPath.clear();
  vendrel::loadArguments(std::vector<std::string>(argv, argv + argc));
  if (params.request != vendrel::Request::kRun) {
    vendrel::PrintOut(vendrel::RequestedText(params), /*line_feed=*/false);
    return vendrel::FinishOutput();
  }

  int status = 0;
  if (const Task* task = FindTask(params.task)) {
    for (const Check& check : task->checks) {
      if (check.fails()) vendrel::Panic(check.message);
    }
    if (task->run != nullptr) status = task->run();
    vendrel::PrintOut("Completed " + params.task);
  } else {
    vendrel::PrintOut("Unknown task: " + params.task);
    vendrel::SuggestHelp();
  }
  const int output = vendrel::FinishOutput();
  return output != 0 ? output : status;
}
