/*
 * Cuts a source tree into a given number of ranges and saves them as a plan file. PlanDirectory
 * walks the tree once, feeding each file's relative path and size to a PlanCutter in walk order,
 * and asks for the ranges only when the walk is over. File contents are not read: the size comes
 * from fstatat.
 */
#include "vendrel/plan_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "vendrel/config.h"
#include "vendrel/logging.h"
#include "vendrel/paths.h"
#include "vendrel/plan.h"
#include "vendrel/plan_cut.h"
#include "vendrel/safefile.h"
#include "vendrel/uuid.h"
#include "vendrel/walk.h"

namespace vendrel {

bool PlanDirectory(const std::string& SourcePath, const std::string& PlanPath,
                   const std::string& parts) {
  const int64_t count = ParseDecimal(parts);
  // Zero and negative counts fail the first test, so the cast to unsigned in the second cannot
  // turn a negative count into a huge one.
  if (count < 1 || static_cast<uint64_t>(count) > kMaxParts) {
    Panic("Invalid 'parts' parameter: '" + parts + "' (from 1 to " + std::to_string(kMaxParts) +
          ")");
  }
  SetMemoryUse("planning '" + SourcePath + "'");
  PlanCutter cutter(static_cast<size_t>(count));
  const std::string root = CleanPath(SourcePath);
  Walk(SourcePath, [&](const std::string& path, const WalkInfo* info, const std::string& failure) {
    // Ends the process before info is used, so a tree that could not be walked in full leaves no
    // plan.
    if (!failure.empty()) FatalLog(failure);
    if (info->is_directory || IsOwnWorkFile(info->name)) return;
    // The size a reader would see, a link followed; what cannot be asked counts as empty.
    const EntryLocation& where = info->location;
    struct stat st;
    const int dirfd = where.dir ? where.dir->fd() : AT_FDCWD;
    int64_t size = 0;
    if (::fstatat(dirfd, where.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<int64_t>(st.st_size);
    }
    // A root that is a file is visited under its path as given.
    cutter.Add(path == SourcePath ? std::string_view() : RelativePath(root, path), size);
  });
  Plan plan;
  plan.uid = NewUid();
  plan.source = SourcePath;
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
