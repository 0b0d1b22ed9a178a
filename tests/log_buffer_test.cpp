/*
 * Exercises an in-memory log: messages appended to a LogBuffer, the shared text snapshots that
 * collect() hands out, and the way from a byte stream through capture_lines into the buffer. The
 * stream tests script their reads with ScriptedStream and give it to captured(), which cuts the
 * collected text back into messages. Limits on message count, message length and snapshot memory
 * are tested at or past their edges.
 */
#include "service/hub/supervision/log_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::hub {
namespace {

TEST(LogBuffer, JoinsEntriesWithOneLineFeedBetweenThem) {
  LogBuffer empty;
  EXPECT_EQ(*empty.collect(), "");

  LogBuffer two;
  two.append("a");
  two.append("b");
  // Each message has its own closing line feed and the join adds another, so two stand between
  // neighbours.
  EXPECT_EQ(*two.collect(), "a\n\nb\n");

  LogBuffer odd;
  odd.append("");
  odd.append("multi\nline");
  EXPECT_EQ(*odd.collect(), "\n\nmulti\nline\n");
}

TEST(LogBuffer, KeepsTheNewestHundredOldestFirst) {
  for (int total : {100, 101, 250}) {
    LogBuffer buffer;
    for (int i = 1; i <= total; ++i) buffer.append(std::to_string(i));
    std::string expected;
    // With 250 messages the loop starts at 151, so 1 to 150 must be gone; with 100 it starts at 1
    // and nothing may be lost.
    for (int i = total - 99; i <= total; ++i) expected += (i == total - 99 ? "" : "\n") + std::to_string(i) + "\n";
    EXPECT_EQ(*buffer.collect(), expected) << total << " messages";
  }
}

TEST(LogBuffer, ReadersShareOneSnapshotUntilAnAppend) {
  LogBuffer buffer;
  buffer.append("a");
  std::vector<std::shared_ptr<const std::string>> readers;
  for (int i = 0; i < 50; ++i) readers.push_back(buffer.collect());
  // Addresses are compared because 50 separate copies would also have equal text.
  for (const auto& reader : readers) EXPECT_EQ(reader.get(), readers[0].get());
  EXPECT_EQ(readers[0].use_count(), 51);  // the readers and the buffer: one copy of the text

  // An append makes the next reader's snapshot anew; earlier readers keep theirs.
  buffer.append("b");
  std::shared_ptr<const std::string> after = buffer.collect();
  EXPECT_NE(after.get(), readers[0].get());
  EXPECT_EQ(*after, "a\n\nb\n");
  EXPECT_EQ(*readers[0], "a\n");
  // The buffer has dropped its own reference to the old snapshot, which leaves the 50 readers as
  // its owners.
  EXPECT_EQ(readers[0].use_count(), 50);
  EXPECT_EQ(buffer.collect().get(), after.get());
}

// Replies that hold their snapshots while the program goes on writing: past the
// limit they get the newest snapshot there is, a text the buffer really had,
// rather than a copy each; once they let go, readers get the current text.
TEST(LogBuffer, SnapshotsHeldAcrossAppendsStayWithinTheLimit) {
  constexpr std::size_t kLimit = 1000;
  LogBuffer buffer(kLimit);
  // Long lines reach the limit quickly: the first three full texts take 303, 607 and 911 bytes,
  // 1821 together against 1000.
  auto line = [](int i) { return std::string(300, 'x') + " " + std::to_string(i); };
  auto ends_with_line = [&](const std::string& text, int i) { return text.ends_with(line(i) + "\n"); };

  std::vector<std::shared_ptr<const std::string>> held;
  int fresh = 0;
  for (int i = 0; i < 50; ++i) {
    buffer.append(line(i));
    held.push_back(buffer.collect());
    // Either the text as of this line, or the newest snapshot made before it.
    const auto& got = *held.back();
    bool current = ends_with_line(got, i);
    fresh += current;
    if (!current) {
      EXPECT_EQ(held.back().get(), held[held.size() - 2].get()) << "after line " << i;
    }
    // The total may pass the limit by one snapshot, measured by capacity, the memory reserved,
    // rather than by length.
    EXPECT_LE(buffer.snapshot_bytes_for_testing(), kLimit + got.capacity()) << "after line " << i;
  }
  // One fresh text would mean the buffer stayed stuck on its first snapshot; 50 would mean the
  // limit never took effect.
  EXPECT_GT(fresh, 1);
  EXPECT_LT(fresh, 50);

  held.clear();
  EXPECT_EQ(buffer.snapshot_bytes_for_testing(), 0u);
  auto after = buffer.collect();
  EXPECT_TRUE(ends_with_line(*after, 49));

  // Readers that let their snapshot go never get an old one, however much is written.
  after.reset();
  for (int i = 50; i < 300; ++i) {
    buffer.append(line(i));
    // The text grows to about 30,000 bytes, far over the limit, yet must be current: the temporary
    // snapshot is released before the next append, so none is held when a new one is made.
    EXPECT_TRUE(ends_with_line(*buffer.collect(), i)) << "after line " << i;
  }
}

// The number of replacements matters: a sequence that is valid as far as it goes, such as E2 82,
// becomes one, while in E0 80 AF the second byte cannot follow the first, so each byte gets its
// own.
TEST(ReplaceInvalidUtf8, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"caf\xE9", "caf" + r},                         // a single-byte code page's e acute
      {"\x80x", r + "x"},                             // lone continuation byte
      {"\xC0\x80", r + r},                            // overlong NUL
      {"\xE0\x80\xAF", r + r + r},                    // overlong form of '/'
      {"\xED\xA0\x80", r + r + r},                    // a surrogate
      {"\xE2\x82" "A", r + "A"},                      // truncated three-byte sequence
      {"\xF4\x90\x80\x80", r + r + r + r},            // past U+10FFFF
      {"\xF5", r},
      {"end\xF0\x9D\x84", "end" + r},                 // truncated at the end of the line
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

// A stream that delivers the given chunks, one per read, then ends; or fails
// after them when `fail_at_end` is set.
struct ScriptedStream {
  std::vector<std::string> chunks;
  bool fail_at_end = false;
  std::size_t next = 0;
  std::string pending{};

  // A chunk larger than the buffer is spread over several calls, with the rest kept in pending.
  // Zero means the end, so chunks must not be empty: an empty one would return zero too.
  Result<std::size_t> operator()(std::span<char> buffer) {
    if (pending.empty()) {
      if (next == chunks.size()) {
        if (fail_at_end) return fail(OsError{5});
        return std::size_t{0};
      }
      pending = chunks[next++];
    }
    std::size_t n = std::min(pending.size(), buffer.size());
    std::copy_n(pending.begin(), n, buffer.begin());
    pending.erase(0, n);
    return n;
  }
};

// Takes the stream by value, so a run leaves the caller's script unread. Splitting the text back
// works only for messages without line feeds of their own, and no more than the buffer keeps.
std::vector<std::string> captured(ScriptedStream stream) {
  LogBuffer buffer;
  capture_lines(std::ref(stream), buffer);
  std::string text = *buffer.collect();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    // Skips the message's own line feed and the joining one. In "a\n\nb\n" the starts are 0 and 3;
    // the next, 6, is past the size of 5 and ends the loop.
    at = end + 2;
  }
  return lines;
}

// One carriage return goes if it stands right before the line feed. Text after the last line feed
// is kept when the stream ends, but not when a read fails. Where chunks break, even inside a
// character, must not show in the result.
TEST(CaptureLines, SplitsTheStreamIntoMessages) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    ScriptedStream stream;
    V expected;
  } cases[] = {
      {"nothing", {{}}, V{}},
      {"lines", {{"one\ntwo\n"}}, V{"one", "two"}},
      {"carriage return and line feed", {{"dos\r\n"}}, V{"dos"}},
      {"only one carriage return goes", {{"two\r\r\n"}}, V{"two\r"}},
      {"lone carriage return stays", {{"a\rb\n"}}, V{"a\rb"}},
      {"empty line", {{"\n", "after\n"}}, V{"", "after"}},
      {"last line without line feed", {{"first\nlast"}}, V{"first", "last"}},
      {"last line keeps its carriage return", {{"last\r"}}, V{"last\r"}},
      {"line split across reads", {{"sp", "lit\r", "\nnext\n"}}, V{"split", "next"}},
      {"ill-formed bytes replaced, capture goes on",
       {{"before\n", "bad \xFF\xFE here\n", "after\n"}},
       V{"before", "bad \xEF\xBF\xBD\xEF\xBF\xBD here", "after"}},
      {"multi-byte character split across reads", {{"\xE2\x82", "\xAC\n"}}, V{"\xE2\x82\xAC"}},
      {"read failure drops the partial line", {{"kept\npartial"}, true}, V{"kept"}},
  };
  for (auto& c : cases) EXPECT_EQ(captured(c.stream), c.expected) << c.what;
}

TEST(CaptureLines, LinesLongerThanTheReadBufferStayWhole) {
  // The extra 17 bytes make the line end inside an 8192-byte block, with the next line right
  // behind it, rather than on a block's edge.
  std::string long_line(3 * 8192 + 17, 'y');
  auto lines = captured(ScriptedStream{{long_line + "\n" + "short\n"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], long_line);
  EXPECT_EQ(lines[1], "short");
}


TEST(CaptureLines, LinesPastTheLimitKeepTheirHeadAndTheCaptureGoesOn) {
  const std::size_t limit = kLogMessageLimit;
  const std::string x(limit, 'x');
  // Three bytes long: after limit - 1 others just its first would fit, so the character is dropped
  // whole.
  const std::string euro = "\xE2\x82\xAC";
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    V expected;
  } cases[] = {
      {"exactly the limit", {x + "\n", "next\n"}, V{x, "next"}},
      {"the limit and a carriage return", {x + "\r\n", "next\n"}, V{x, "next"}},
      {"one byte over", {x + "y\n", "next\n"}, V{x, "next"}},
      {"far over, over many reads, then more lines",
       {x, x, x + "\r", "\nnext\n", "last\n"}, V{x, "next", "last"}},
      {"a carriage return past the limit stays dropped", {x + "yy\r\n"}, V{x}},
      {"a character across the limit is left out whole",
       {std::string(limit - 1, 'x') + euro + "\n"}, V{std::string(limit - 1, 'x')}},
      {"replacements count against the limit",
       {std::string(limit, '\xFF') + "\n", "next\n"}, V{[] {
          std::string r;
          // Each bad byte grows to three, and only whole replacements fit: a limit of 100 would
          // keep 33 of them, 99 bytes.
          for (std::size_t i = 0; i < kLogMessageLimit / 3; ++i) r += "\xEF\xBF\xBD";
          return r;
        }(), "next"}},
      {"an over-long last line without a line feed", {"first\n", x + x}, V{"first", x}},
  };
  for (auto& c : cases) EXPECT_EQ(captured(ScriptedStream{c.chunks}), c.expected) << c.what;
}

TEST(LogBuffer, CutsAMessagePastTheLimitAtACharacterBoundary) {
  LogBuffer buffer;
  // append() applies the limit itself, without capture_lines. Two bytes are free but the character
  // needs four, and the message stops there: "ta" would fit, yet nothing after the cut is kept.
  buffer.append(std::string(kLogMessageLimit - 2, 'a') + "\xF0\x9D\x84\x9E" + "tail");
  EXPECT_EQ(*buffer.collect(), std::string(kLogMessageLimit - 2, 'a') + "\n");
}

}  // namespace
}  // namespace orvane::hub
