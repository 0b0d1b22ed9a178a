// The budgets an HTTP/2 peer's frames are held to before nghttp2 reads them:
// frames in a row that make no progress, CONTINUATION frames per header block,
// and what header blocks decode to (the announced list size, the bytes that
// references add beyond what was sent, and the decoded bytes per second).
// Pure bookkeeping from frame headers and decoded field sizes: no session, no
// I/O; the clock is asked only when the per-second count runs over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane::hub {

// CONTINUATION frames after one HEADERS frame: with 16 KiB frames, room for
// twice kHttp2MaxHeaderListSize. One more ends the connection (GOAWAY
// ENHANCE_YOUR_CALM).
inline constexpr std::size_t kHttp2MaxContinuations = 8;

// Frames in a row that make no progress (PING, SETTINGS, WINDOW_UPDATE,
// PRIORITY, RST_STREAM, an empty DATA frame, HEADERS that open no request,
// frames of unknown types): one more ends the connection with GOAWAY
// ENHANCE_YOUR_CALM. A request that opens a stream, DATA bytes received, and
// DATA bytes sent are progress and start the count again. A client sends a
// handful of such frames per request; 1,000 is as many as nghttp2 lets
// acknowledgements queue up.
inline constexpr std::size_t kHttp2IdleFrameLimit = 1000;

// A request's header block, counted as announced (each field's name and value
// plus 32 bytes): room for a :path as long as the longest HTTP/1 target
// (64 KiB) and 8 KiB of other fields. A longer block ends the connection
// (GOAWAY ENHANCE_YOUR_CALM) at the field that passes the limit, so no block
// costs more than this to decode, however little was sent for it.
inline constexpr std::uint32_t kHttp2MaxHeaderListSize = 72 * 1024;

// What the references of one header block may add to it: the names and values
// it decodes to beyond what its frames' bytes can carry (Huffman codes are 5
// bits at the shortest, so 8 decoded bytes per 5 sent). A client's block refers
// to the static table and to what it sent before (a host, a content type, a
// cookie): a few hundred bytes. Past 8 KiB the connection ends (GOAWAY
// ENHANCE_YOUR_CALM): without it, a 4,000-byte table entry referred to 17
// times made 68 KB to check from 47 bytes sent, within the list size.
inline constexpr std::size_t kHttp2HeaderExpansionLimit = 8 * 1024;

// Header bytes (counted as the list size counts them) one connection may have
// decoded within a second: 16 MiB, some 60,000 requests of a usual client's
// size, several times what one connection of a busy benchmark asks. Past it
// the connection ends (GOAWAY ENHANCE_YOUR_CALM).
inline constexpr std::size_t kHttp2DecodedHeaderRate = 16 * 1024 * 1024;

// The fields of a frame header as they arrive, before nghttp2 sees them.
struct Http2FrameHead {
  std::size_t length;
  std::uint8_t type, flags;
  std::int32_t stream_id;
};

class Http2FrameGate {
 public:
  using Clock = std::chrono::steady_clock;
  // The decoded rate is counted from `start` (the connection's opening).
  explicit Http2FrameGate(Clock::time_point start = Clock::now()) : second_began_(start) {}
  static constexpr std::uint8_t kData = 0, kHeaders = 1, kContinuation = 9;
  static constexpr std::uint8_t kEndHeaders = 0x4;

  // Counts a frame by its header: false when it breaks a budget (idle frames,
  // CONTINUATION frames). A HEADERS frame counts until it opens a request
  // (progress()), a padded DATA frame without data once it is in
  // (idle_frame()).
  bool admit(const Http2FrameHead& frame) {
    switch (frame.type) {
      case kData:
        return frame.length > 0 || !idle_frame();
      case kHeaders:
        // Counted before it is charged: the request it may open starts the
        // count again, and one past a full budget is still let through.
        continuations_ = 0;
        block_bytes_ = block_expansion_ = 0;
        block_sent_ = frame.length;
        allow_expansion();
        return idle_frames_++ <= kHttp2IdleFrameLimit;
      case kContinuation:
        block_sent_ += frame.length;
        allow_expansion();
        return ++continuations_ <= kHttp2MaxContinuations && !idle_frame();
      default:
        return !idle_frame();
    }
  }

  // A frame that makes no progress: true once past kHttp2IdleFrameLimit of
  // them in a row.
  bool idle_frame() { return ++idle_frames_ > kHttp2IdleFrameLimit; }
  void progress() { idle_frames_ = 0; }

  // A field decoded from the current header block (trailers too), its name
  // and value `size` bytes: false once the block passes the list size or the
  // expansion limit, or the connection the decoded rate. `now` is asked only
  // when a second's count runs over.
  template <class Now>
  bool decoded(std::size_t size, Now&& now) {
    block_bytes_ += size + 32;
    block_expansion_ += size;
    second_bytes_ += size + 32;
    if (block_bytes_ > kHttp2MaxHeaderListSize || block_expansion_ > block_allowance_) return false;
    return second_bytes_ <= kHttp2DecodedHeaderRate || next_second(size, now());
  }
  bool decoded(std::size_t size) { return decoded(size, [] { return Clock::now(); }); }

 private:
  void allow_expansion() { block_allowance_ = block_sent_ / 5 * 8 + kHttp2HeaderExpansionLimit; }

  // The count of a second ran over at `at`: a new second begins if the last
  // one is over, and the connection has decoded too much if not.
  bool next_second(std::size_t size, Clock::time_point at) {
    if (at - second_began_ < std::chrono::seconds(1)) return false;
    second_began_ = at;
    second_bytes_ = size + 32;
    return true;
  }

  std::size_t idle_frames_ = 0;      // frames in a row that made no progress
  std::size_t continuations_ = 0;    // CONTINUATION frames since the last HEADERS frame
  std::size_t block_bytes_ = 0;      // of that header block, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts
  std::size_t block_expansion_ = 0;  // its decoded names and values
  std::size_t block_sent_ = 0;       // the payload bytes of its frames
  std::size_t block_allowance_ = kHttp2HeaderExpansionLimit;  // what block_expansion_ may reach
  std::size_t second_bytes_ = 0;     // decoded since second_began_
  Clock::time_point second_began_;
};

}  // namespace orvane::hub
