// VERIFY in parts: the files of one range of a plan (plan.h) checked on their own, as VERIFY
// checks them (verify.h: CheckTree, with the walk limited to the range as a part of GEN is),
// their findings written to a report part (report_part.h); and the combining step, which
// reads the report parts of the plan and prints the report one VERIFY over the whole tree
// would print, with its exit status (verify_report.h: the same builder, the parts in part
// order). The combining step reads each part twice, a line at a time: first the keys each
// part holds, then the findings, whose lines go out as they are made; it holds the checked
// definition, a mark per resource, the keys no resource has and the walk's failures. Both
// run on the calling thread (the part's walk with VERIFY's workers) and own nothing beyond
// the call but what CheckTree keeps.
#pragma once

#include <string>

#include "vendrel/tasks/plan.h"

namespace vendrel {

// A report part: part `part` (the --part text, or empty: part.h PartIndex) of the plan at
// `PlanPath`, checked over `SourcePath` against the definition at `DefinitionPath` with the
// configuration `ConfigPath`, its findings written to `ReportPath` (replaced whole). A plan
// that cannot be read, a part that cannot be told and a source that is not the plan's
// (part.h: PartSource; an empty `SourcePath` is the plan's) are
// fatal stops before the walk; the definition and the walk fail as VERIFY's do. Returns
// whether the report part was saved (a failure to write it logged); what it found does not
// count.
bool VerifyPart(const std::string& ConfigPath, const std::string& SourcePath,
                const std::string& DefinitionPath, const std::string& PlanPath,
                const std::string& part, const std::string& ReportPath);

// The combining step: the report parts of the plan at `PlanPath` found in `ReportsDir` (by
// their first bytes; other files are left alone) for the definition at `DefinitionPath`,
// read with the configuration `ConfigPath` as VERIFY reads them. Prints the report on stdout
// and returns its exit status. A fatal stop, naming the file, before any line is printed: a
// report part of another plan, of another definition (identifier, size or modification
// time), of another tree or made under another `names` key, one given twice, one that is cut
// short or changed, a missing part.
int CombineReports(const std::string& ConfigPath, const std::string& DefinitionPath,
                   const std::string& PlanPath, const std::string& ReportsDir);

}  // namespace vendrel
