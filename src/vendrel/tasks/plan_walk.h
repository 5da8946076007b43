// The task PLAN: the scan of a source tree exactly as generation scans it (scan.h: the same
// walk, the same entries left out), each file's status taken but no file read, cut into parts
// of about equal work (plan_cut.h) and written as a plan file (plan.h), replaced whole. The
// status queries run on GEN's measuring threads; the plan is made on the calling thread;
// owns nothing beyond the call.
#pragma once

#include <string>

namespace vendrel {

// Plans `SourcePath` into `parts` (the option's text: 1 to kMaxParts) and writes the plan to
// `PlanPath`. A walk failure ends the process with its report, as generation's does; an
// invalid number of parts is a fatal stop. Returns whether the plan was written (the reason
// logged otherwise).
bool PlanDirectory(const std::string& SourcePath, const std::string& PlanPath,
                   const std::string& parts);

}  // namespace vendrel
