// What the line tests share: moving a relay_burst::Line on, writing
// numbered texts over it, checking that every text ended in one true
// report, and naming a table's cases after their `name`.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../../bench/e2e/relay_burst.h"

namespace brenvik::testing::line_texts {

using relay_burst::Device;
using relay_burst::Line;

// Moves the line on by `span` in steps of `step`.
inline void run_for(Line& line, std::chrono::milliseconds span, std::chrono::milliseconds step) {
  for (auto t = std::chrono::milliseconds(0); t < span; t += step) line.step(step);
}

// Moves the line on by at most `span` in steps of `step`, and no further
// once it is idle (Line::pending): from there on nothing could still send a
// copy or make a report, so the rest of the span could change nothing a
// test checks at its end.
inline void settle(Line& line, std::chrono::milliseconds span, std::chrono::milliseconds step) {
  for (auto t = std::chrono::milliseconds(0); t < span && !line.idle(); t += step) line.step(step);
}

// The ids and texts a device's send calls accepted: id -> text.
using Sent = std::map<std::string, std::string>;

// `count` texts "<label> <i>" from `from` to `to`. A refusal is a test
// failure unless `refusals` collects it.
inline Sent send_texts(Device& from, const Device& to, size_t count, const std::string& label,
                       std::vector<std::string>* refusals = nullptr) {
  Sent sent;
  for (size_t i = 0; i < count; ++i) {
    const std::string text = label + " " + std::to_string(i);
    auto id = from.core->send_message(to.id, text, SendOptions{});
    if (id.ok())
      sent[display_message_id(*id)] = text;
    else if (refusals)
      refusals->push_back(id.error().message());
    else
      ADD_FAILURE() << text << " refused: " << id.error().message();
  }
  return sent;
}

// Every accepted text has one final report at `from`, "delivered" only for
// one `to` got, "failed" only for one it did not, and `to` got none twice.
// Returns how many were delivered.
inline size_t check_reports(const Device& from, const Device& to, const Sent& sent) {
  size_t delivered = 0;
  for (const auto& [id, text] : sent) {
    auto it = from.finals.find(id);
    if (it == from.finals.end()) {
      ADD_FAILURE() << "no final report for " << text;
      continue;
    }
    EXPECT_EQ(it->second.size(), 1u) << text << " reported " << it->second.size() << " times";
    const auto got = to.received.find(text);
    const int copies = got == to.received.end() ? 0 : got->second;
    EXPECT_LE(copies, 1) << text << " reached " << to.name << " " << copies << " times";
    if (it->second.front() == "delivered") {
      ++delivered;
      EXPECT_EQ(copies, 1) << text << " reported delivered, yet " << to.name << " never got it";
    } else {
      EXPECT_EQ(copies, 0) << text << " reported failed (" << it->second.front() << "), yet "
                           << to.name << " got it";
    }
  }
  return delivered;
}

// A case of a table prints as its name.
template <typename Case>
requires requires(const Case& c) {
  c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A test's name from its case's name: letters and digits kept, the rest '_'.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (char& ch : n)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
  }
};

}  // namespace brenvik::testing::line_texts
