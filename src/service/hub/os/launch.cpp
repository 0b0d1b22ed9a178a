// The launch's flow, the same on every platform (os_process.hpp): where the
// image comes from, the one kept private copy, the staging of a copy's writes
// and launch() itself, over the platform's primitives (launch_platform.hpp).
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "service/hub/os/launch_platform.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/os/sync.hpp"

namespace orvane::os {

namespace {

// The size of the pieces a private copy is written in: the bytes each read
// delivers are staged, so a copy costs a system call per 64 KiB instead of one
// per 4 KiB read.
constexpr std::size_t kCopyPiece = 64 * 1024;

// The one kept copy. Replaced copies are released outside the lock: releasing
// one closes its handle and, on Windows, removes its directory.
class CopyKeeper {
 public:
  static CopyKeeper& get() {
    static CopyKeeper* const keeper = new CopyKeeper();
    return *keeper;
  }
  // The copy kept under `pinned_digest` for a program named `name`; none when
  // the kept copy (if any) is another's, and for an empty digest.
  std::shared_ptr<const KeptCopy> find(std::string_view pinned_digest, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (kept_ && !pinned_digest.empty() && kept_->pinned_digest == pinned_digest && kept_->name == name) return kept_;
    return nullptr;
  }
  // Keeps `copy`, just launched, in place of the copy kept before.
  std::shared_ptr<const KeptCopy> replace(std::shared_ptr<const KeptCopy> copy) {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, std::move(copy));
  }
  // Keeps no copy any more if `copy` is the one kept.
  std::shared_ptr<const KeptCopy> drop(const KeptCopy* copy) {
    std::lock_guard lock(mutex_);
    return kept_.get() == copy ? std::exchange(kept_, nullptr) : nullptr;
  }

 private:
  Mutex mutex_;
  std::shared_ptr<const KeptCopy> kept_;  // GUARDED_BY(mutex_)
};

// Writes what is staged. A failure is kept in copy.failure, and the copy takes
// no more bytes after it.
void flush_copy(ProgramFile::Copy& copy) {
  if (!copy.failure && !copy.staged.empty()) {
    if (auto written = platform::write_copy(copy.handle, copy.staged); !written)
      copy.failure = LaunchFailure::copy(written.error());
  }
  copy.staged.clear();
}

// Appends `bytes` to the copy: staged, and written once a piece is full.
void append_to_copy(ProgramFile::Copy& copy, std::span<const unsigned char> bytes) {
  if (copy.failure) return;
  if (copy.staged.capacity() < kCopyPiece) copy.staged.reserve(kCopyPiece);
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kCopyPiece - copy.staged.size());
    copy.staged.insert(copy.staged.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (copy.staged.size() == kCopyPiece) {
      flush_copy(copy);
      if (copy.failure) return;
    }
  }
}

// The launch from where the open decided: the kept copy, a new copy (kept
// afterwards when the file was read under a digest), or the file in place.
Result<LaunchedChild, LaunchFailure> launch_from_source(ProgramFile& file, std::string_view arg) {
  if (const auto& kept = file.kept_copy()) return platform::launch_image(file, &kept->image, arg);
  auto& copy = file.copy();
  if (!copy) {
    if (!platform::unchanged_since_open(file)) return Failure<LaunchFailure>{LaunchFailure::changed()};
    return platform::launch_image(file, nullptr, arg);
  }
  flush_copy(*copy);
  if (copy->failure) return Failure<LaunchFailure>{*copy->failure};
  auto image = platform::hold_copy(*copy);
  if (!image) return Failure<LaunchFailure>{image.error()};
  auto child = platform::launch_image(file, &*image, arg);
  if (!child) return child;  // the copy goes here, after the child
  if (file.pinned_digest().empty()) {
    platform::give_to_child(*child, std::move(*image));
  } else {
    // Later starts of this program run this copy again instead of writing one.
    (void)CopyKeeper::get().replace(
        std::make_shared<const KeptCopy>(KeptCopy{file.pinned_digest(), file.name(), std::move(*image)}));
  }
  return child;
}

}  // namespace

Result<ProgramFile> ProgramFile::open(std::string_view path, std::string_view pinned_digest,
                                      std::optional<std::int64_t> pinned_size) {
  auto opened = platform::open_program(path, pinned_size);
  if (!opened) return fail(opened.error());
  std::optional<Copy> copy;
  std::shared_ptr<const KeptCopy> kept;
  if (!opened->runs_in_place) {
    kept = CopyKeeper::get().find(pinned_digest, opened->name);
    if (!kept) copy = platform::create_copy(opened->name);
  }
  return ProgramFile(std::move(*opened), std::move(copy), std::string(pinned_digest), std::move(kept));
}

Result<std::size_t> ProgramFile::read(std::span<unsigned char> buffer) {
  auto got = platform::read_program(handle_, buffer);
  if (got && copy_) append_to_copy(*copy_, buffer.first(*got));
  return got;
}

Result<LaunchedChild, LaunchFailure> launch(ProgramFile& file, std::string_view arg) {
  auto launched = launch_from_source(file, arg);
  // A kept copy that failed to launch, found changed or for any other reason,
  // is not tried again: the next start writes a new copy.
  if (!launched && file.kept_copy()) (void)CopyKeeper::get().drop(file.kept_copy().get());
  return launched;
}

std::shared_ptr<const KeptCopy> kept_copy_for_testing(std::string_view pinned_digest, std::string_view name) {
  return CopyKeeper::get().find(pinned_digest, name);
}

void forget_kept_copy_for_testing() { (void)CopyKeeper::get().replace(nullptr); }

}  // namespace orvane::os
