// What stands at the path a run is to write, so that no run replaces a file of another kind:
// a part replaces only a part, a plan only a plan, and a run that grows a definition never
// grows a part. A part is told by its record (part.h: HasPartRecord) in a file that reads as
// a definition; a damaged part by a part's title at the start of a file that does not (a
// run killed while it wrote leaves only its work file, so this is a part cut or garbled
// since). Reads the file; owns nothing beyond the call; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vendrel {

enum class OutputKind {
  kNone,         // nothing there
  kPart,         // a definition with a part's record
  kDamagedPart,  // no definition, but it opens with a part's title
  kDefinition,   // a definition that is no part (a catalog)
  kPlan,         // a plan that reads as one (plan.h)
  kOther,        // anything else: a data file, another document, a directory, a device
};

// What stands at `path` (links followed). For kOther, `*why` says what is wrong with it as a
// definition or a plan (the reader's reason, or the node's kind for one that is not a
// regular file, which is not opened). `threads`: as for loading a definition.
OutputKind KindOfOutput(const std::string& path, size_t threads, std::string* why);

// The words for `kind` in a refusal: "a part", "a damaged part", "a definition", "a plan",
// "not a definition" (kNone: "nothing").
std::string_view OutputKindText(OutputKind kind);

// Stops the run unless what stands at `path` is nothing or what a run that `writes` (kPart
// or kPlan) may replace: a part or a damaged part, or a plan. The stop, after a log line
// with the reason for kOther, is "Output is KIND, not a part (a part replaces only a part):
// PATH" ("Output is not a part ..." for kOther; "plan" for a plan). Nothing is written.
void RefuseOutputOfOtherKind(const std::string& path, OutputKind writes, size_t threads);

}  // namespace vendrel
