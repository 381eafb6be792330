// RichtextLinearDiff: the diff of a text whose new ops extend the state's
// version along one chain (`Linear` mode).
//
// Each op names the position it had where it was made. In a chain that is
// the position in the text the previous op left, so the ops compose one
// after the other into a delta over the state's text: no tracker and no
// replay of the history. The result is the same raw diff a tracker would
// compute between the two versions.
//
// Most chains only type and erase inside the text they typed themselves (a
// text that starts empty, or edits at its start): while every op stays
// inside that prefix, the ops go into a gap buffer of plain runs
// (LinearTextBuilder) instead of the delta, and the diff is the prefix's runs
// inserted at the start. The first op that reaches beyond the prefix, or a
// style op, moves the runs into the delta, which composes the rest.
//
// Not thread-safe; used by one calculation on the caller's thread.
#pragma once

#include <memory>

#include "kesu/change/change.h"

namespace kesu {

class OpLog;
struct TextRawDiff;

// Test hooks: whether the ops go into the run buffer first (on unless turned
// off; the setter returns the previous setting), and how many diffs this
// process has taken from the run buffer alone.
bool TEST_set_linear_texts_built_whole(bool on);
size_t TEST_linear_texts_built_whole();

class RichtextLinearDiff {
 public:
  RichtextLinearDiff();
  ~RichtextLinearDiff();
  RichtextLinearDiff(RichtextLinearDiff&&) noexcept;
  RichtextLinearDiff& operator=(RichtextLinearDiff&&) noexcept;

  // Composes `op` of `c`: a text insert, a delete, a style start or a style
  // end. A style end whose start lies in an earlier calculation reads it
  // from `log`. Throws InternalError for any other content, for a delete
  // that starts before the text, and for a style end whose start is missing
  // or was made by another op.
  void apply(OpLog& log, const Change& c, const Op& op);
  // The composed delta as the raw diff a text state applies (trailing
  // retains dropped), none when it changes nothing; the builder is empty
  // again afterwards.
  std::shared_ptr<const TextRawDiff> take();
  // True when no op has changed anything so far.
  bool empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesu
