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

#include "vendrel/cli.h"
#include "vendrel/config.h"
#include "vendrel/fast_paths.h"
#include "vendrel/generate.h"
#include "vendrel/logging.h"
#include "vendrel/merge.h"
#include "vendrel/part.h"
#include "vendrel/plan_walk.h"
#include "vendrel/prune.h"
#include "vendrel/update.h"
#include "vendrel/verify.h"
#include "vendrel/verify_parts.h"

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

}  // namespace

int main(int argc, char** argv) {
  using vendrel::params;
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

  bool ran = false;
  int status = 0;
  if (params.task == "INIT") {
    if (params.configPath.empty()) vendrel::Panic("Missing 'config' parameter");
    vendrel::SetMemoryUse("saving '" + params.configPath + "'");
    const vendrel::configuration config = vendrel::NewConfiguration();
    if (!config.SaveConfig(params.configPath)) {
      vendrel::Panic("Configuration not saved to: " + params.configPath);
    }
    vendrel::PrintOut("Created VENDREL INI definition: " + params.configPath);
    ran = true;
  }
  if (params.task == "PLAN") {
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    if (params.parts.empty()) vendrel::Panic("Missing 'parts' parameter");
    if (!vendrel::PlanDirectory(params.sourcePath, params.outputPath, params.parts)) {
      vendrel::Panic("Plan not saved to: " + params.outputPath);
    }
    vendrel::PrintOut("Created VENDREL plan: " + params.outputPath);
    ran = true;
  }
  if (params.task == "GEN") {
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    if (params.planPath.empty() && !params.part.empty()) vendrel::Panic("Missing 'plan' parameter");
    // A definition that was not saved ends the run rather than being reported as created.
    const bool saved =
        params.planPath.empty()
            ? vendrel::ProcessDirectory(params.configPath, params.sourcePath, params.recursive,
                                        params.outputPath)
            : vendrel::ProcessPart(params.configPath,
                                   params.sourceSet ? params.sourcePath : std::string(),
                                   params.outputPath, params.planPath, params.part);
    if (!saved) {
      vendrel::Panic("Definition not saved to: " + params.outputPath);
    }
    vendrel::PrintOut("Created VENDREL definition: " + params.outputPath);
    ran = true;
  }
  if (params.task == "UPDATE") {
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    if (!vendrel::UpdateDirectory(params.configPath, params.sourcePath, params.outputPath)) {
      vendrel::Panic("Definition not saved to: " + params.outputPath);
    }
    vendrel::PrintOut("Created VENDREL definition: " + params.outputPath);
    ran = true;
  }
  if (params.task == "MERGE") {
    if (params.planPath.empty()) vendrel::Panic("Missing 'plan' parameter");
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    if (!vendrel::MergeParts(params.configPath, params.sourcePath, params.outputPath,
                             params.planPath)) {
      vendrel::Panic("Definition not saved to: " + params.outputPath);
    }
    vendrel::PrintOut("Created VENDREL definition: " + params.outputPath);
    ran = true;
  }
  // VERIFY in parts: a report part (--report), or the combining step (--reports).
  if (params.task == "VERIFY" &&
      (!params.planPath.empty() || !params.report.empty() || !params.reports.empty())) {
    if (params.planPath.empty()) vendrel::Panic("Missing 'plan' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    if (!params.report.empty() && !params.reports.empty()) {
      vendrel::Panic("Give --report (a part) or --reports (the combining step), not both");
    }
    if (!params.reports.empty()) {
      status = vendrel::CombineReports(params.configPath, params.outputPath, params.planPath,
                                       params.reports);
    } else {
      if (params.report.empty()) vendrel::Panic("Missing 'report' parameter");
      if (!vendrel::VerifyPart(params.configPath,
                               params.sourceSet ? params.sourcePath : std::string(),
                               params.outputPath,
                               params.planPath, params.part, params.report)) {
        vendrel::Panic("Report part not saved to: " + params.report);
      }
      vendrel::PrintOut("Created VENDREL report part: " + params.report);
    }
    ran = true;
  }
  if (params.task == "VERIFY" && !ran) {
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    status = vendrel::VerifyTree(params.configPath, params.sourcePath, params.outputPath);
    ran = true;
  }
  if (params.task == "PRUNE") {
    if (params.sourcePath.empty()) vendrel::Panic("Missing 'source' parameter");
    if (params.outputPath.empty()) vendrel::Panic("Missing 'output' parameter");
    status = vendrel::PruneTree(params.configPath, params.sourcePath, params.outputPath,
                                params.dryRun);
    ran = true;
  }
  if (params.task == "RECON" || ran) {
    vendrel::PrintOut("Completed " + params.task);
  } else {
    vendrel::PrintOut("Unknown task: " + params.task);
    vendrel::SuggestHelp();
  }
  const int output = vendrel::FinishOutput();
  return output != 0 ? output : status;
}
