#include "vendrel/tasks/plan_walk.h"

#include "vendrel/formats/config.h"
#include "vendrel/base/fatal.h"
#include "vendrel/base/logging.h"
#include "vendrel/tasks/output_kind.h"
#include "vendrel/base/paths.h"
#include "vendrel/tasks/plan.h"
#include "vendrel/tasks/plan_cut.h"
#include "vendrel/base/process_guards.h"
#include "vendrel/tree/resource.h"
#include "vendrel/durable/safefile.h"
#include "vendrel/tree/scan.h"
#include "vendrel/formats/threads.h"
#include "vendrel/base/uuid.h"
#include "vendrel/tree/walk.h"
#include "vendrel/base/workdir.h"

namespace vendrel {

bool PlanDirectory(const std::string& SourcePath, const std::string& PlanPath,
                   const std::string& parts) {
  const int64_t count = ParseDecimal(parts);
  if (count < 1 || static_cast<uint64_t>(count) > kMaxParts) {
    Panic("Invalid 'parts' parameter: '" + parts + "' (from 1 to " + std::to_string(kMaxParts) +
          ")");
  }
  // A plan replaces only a plan: before the tree is walked.
  RefuseOutputOfOtherKind(PlanPath, OutputKind::kPlan, ThreadCount());
  SetMemoryUse("planning '" + SourcePath + "'");
  PlanCutter cutter(static_cast<size_t>(count));
  const std::string root = CleanPath(SourcePath);
  // GEN's own scan, status only: the same walk, the same entries left out, the same walk
  // failures; the status queries on the measuring threads, the walk ahead on its own.
  struct Nothing {};
  TreeScan<Nothing> scan;
  scan.workers = WorkerCount(SourcePath);
  scan.in_order = [&](TreeScan<Nothing>::Job& job) {
    // The size a reader would see, a link followed; what cannot be asked counts as empty.
    const FileFacts& facts = job.facts;
    const bool sized = facts.status_error.empty() && !facts.missing && !facts.directory &&
                       !facts.link_to_directory;
    cutter.Add(RelativeToRoot(root, job.path, job.name), sized ? facts.size : 0);
  };
  ScanTree(SourcePath, scan);
  Plan plan;
  plan.uid = NewUid();
  plan.source = SourcePath;
  const std::string absolute = AbsolutePath(SourcePath, LogicalWorkingDirectory());
  if (absolute.front() == '/') plan.absolute_source = absolute;
  plan.ranges = cutter.Cut();
  SetMemoryUse("saving '" + PlanPath + "'");
  std::string err;
  if (!ReplaceFile(PlanPath, EncodePlan(plan), 0644, &err)) {
    WriteLog("Error saving to '" + PlanPath + "': " + err);
    return false;
  }
  return true;
}

}  // namespace vendrel
