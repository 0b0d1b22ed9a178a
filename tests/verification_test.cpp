/*
 * Checks the digest of a file, the text of a refusal and the decision to accept a program, using
 * real files in temporary directories. file_digest_hex is first tied to fixed digests; later tests
 * then take its result as the expected value. The demo program that the build pins serves as the
 * accepted file, and altered copies of it as the near misses.
 */
#include "service/hub/supervision/verification.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "process_support.hpp"
#include "service/hub/expected_digest.hpp"

namespace orvane::hub {
namespace {

using test::TempDir;
using test::write_file;

// The digest of zero bytes: an empty file gives a value like any other and is no failure.
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileDigestHex, HashesTheWholeFileInAnyNumberOfReads) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string_view digest;
  } cases[] = {
      {"", kEmptyDigest},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(4096, 'a'), "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
      {std::string(4097, 'a'), "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8"},
  };
  // The two long cases differ by a single letter, so a last byte lost or read twice would show as
  // a wrong digest.
  for (const auto& c : cases) {
    write_file(dir / "f", c.content);
    auto digest = file_digest_hex((dir / "f").string());
    ASSERT_TRUE(digest) << c.content.size() << " bytes";
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
}

// With a promised size, a digest comes back only if the open file holds exactly that many bytes:
// 5000 promised and 5001 found gives none.
TEST(FileDigestHex, OfAGivenSizeFailsWhenTheFileHasOtherBytesThanPromised) {
#ifdef _WIN32
  GTEST_SKIP() << "the open file grants no write sharing: nothing can change it while it is read";
#else
  TempDir dir;
  struct Case {
    const char* what;
    std::size_t at_open;
    std::string appended;   // written after the open, before the hash
    bool truncated = false; // emptied after the open instead
    bool hashed;
  } cases[] = {
      {"unchanged", 5000, "", false, true},
      {"grows by a byte", 5000, "x", false, false},
      {"grows by a megabyte", 5000, std::string(1 << 20, 'x'), false, false},
      {"shrinks", 5000, "", true, false},
      {"empty, unchanged", 0, "", false, true},
  };
  for (const auto& c : cases) {
    write_file(dir / "f", std::string(c.at_open, 'a'));
    // The open must come before the change below, so that the size promised is the one the file
    // had at that moment.
    auto file = os::ProgramFile::open((dir / "f").string());
    ASSERT_TRUE(file) << c.what;
    if (c.truncated) write_file(dir / "f", "");
    if (!c.appended.empty()) {
      // Append mode keeps the first 5000 bytes as they were, so only the extra bytes can make the
      // hash fail.
      std::ofstream out(dir / "f", std::ios::binary | std::ios::app);
      out << c.appended;
    }
    auto digest = file_digest_hex(*file, static_cast<std::int64_t>(c.at_open));
    EXPECT_EQ(digest.has_value(), c.hashed) << c.what;
    if (c.hashed) {
      // The overload that takes a path serves as reference, since the test above holds it to known
      // digests.
      EXPECT_EQ(*digest, *file_digest_hex((dir / "f").string())) << c.what;
    }
  }
#endif
}

// A missing file, a directory and an empty path all end the same way, with no digest.
TEST(FileDigestHex, FailsForWhatCannotBeOpenedOrRead) {
  TempDir dir;
  EXPECT_FALSE(file_digest_hex((dir / "missing").string()));
  EXPECT_FALSE(file_digest_hex(dir.path().string()));
  EXPECT_FALSE(file_digest_hex(""));
}

TEST(RefusalMessage, NamesBothDigests) {
  EXPECT_EQ(refusal_message("abc"),
            "The SHA256 hash of the program requesting execution is: abc. The helper program only allows "
            "execution of applications with the SHA256 hash: " +
                std::string(expected_digest()) + ".");
}

TEST(VerifyExecutable, AcceptsTheDemoProgramWhateverItsName) {
  // The build pins the demo program: its digest and its size.
  EXPECT_EQ(expected_size(), static_cast<std::int64_t>(std::filesystem::file_size(test::demo_path())));
  HashGate gate(1);
  ASSERT_TRUE(verify_executable(test::demo_path(), gate)) << test::demo_path();
  TempDir dir;
  auto copy = dir / "renamed.bin";
  std::filesystem::copy_file(test::demo_path(), copy);
  // The copy has the same bytes under another name and extension; the result must carry the path
  // that was asked for, not the demo program's.
  auto verified = verify_executable(copy.string(), gate);
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->path(), copy.string());
}

TEST(VerifyExecutable, RefusesEverythingElse) {
  TempDir dir;
  write_file(dir / "empty", "");
  std::string demo = test::read_file(test::demo_path());
  write_file(dir / "longer", demo + "x");
  write_file(dir / "shorter", std::string_view(demo).substr(1));
  // Flips the lowest bit of the last byte and leaves the size alone, so only the digest can tell
  // this file apart. It alters demo itself, so the longer and shorter files must be written before
  // it.
  demo.back() ^= 1;
  write_file(dir / "changed", demo);
  auto changed_digest = file_digest_hex((dir / "changed").string());
  // The table below dereferences this digest, so the test has to stop here if there is none.
  ASSERT_TRUE(changed_digest);

  // Only a file of the pinned size is hashed: the computed digest of any other
  // is empty, as for a file that cannot be opened. The kind tells them apart
  // in the audit trail.
  struct Case {
    const char* what;
    std::string path;
    std::string computed;
    RefusalKind kind;
  } cases[] = {
      {"one bit changed", (dir / "changed").string(), *changed_digest, RefusalKind::digest},
      {"empty file", (dir / "empty").string(), "", RefusalKind::size},
      {"the program and one byte more", (dir / "longer").string(), "", RefusalKind::size},
      {"the program less its first byte", (dir / "shorter").string(), "", RefusalKind::size},
      {"missing file", (dir / "missing").string(), "", RefusalKind::unopened},
      {"directory", dir.path().string(), "", RefusalKind::unopened},
      {"empty path", "", "", RefusalKind::unopened},
      // The part before the NUL names the demo program, which would pass.
      {"NUL in the path", test::demo_path() + std::string(1, '\0') + "x", "", RefusalKind::unopened},
  };
  HashGate gate(1);
  for (const auto& c : cases) {
    auto verified = verify_executable(c.path, gate);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().message, refusal_message(c.computed)) << c.what;
    EXPECT_EQ(refusal_kind_name(verified.error().kind), refusal_kind_name(c.kind)) << c.what;
  }
}

}  // namespace
}  // namespace orvane::hub
