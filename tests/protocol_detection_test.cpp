#include "service/hub/http/protocol_detection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::hub {
namespace {

TEST(DetectProtocol, FromTheFirstBytes) {
  using enum DetectedProtocol;
  const std::string preface(kHttp2Preface);
  struct Case {
    std::string first;
    DetectedProtocol expected;
  } cases[] = {
      {"", Undecided},
      {"P", Undecided},
      {"PRI * HTTP/2.0\r\n", Undecided},            // a read that ends inside the preface
      {preface.substr(0, preface.size() - 1), Undecided},
      {preface, Http2},
      {preface + std::string("\0\0\0\4\0\0\0\0\0", 9), Http2},  // with the client's SETTINGS behind it
      {"G", Http1},                                 // the first byte already differs
      {"GET /ping HTTP/1.1\r\n\r\n", Http1},
      {"PRI * HTTP/1.1\r\n\r\n", Http1},            // differs inside the preface
      {"pri * HTTP/2.0\r\n\r\nSM\r\n\r\n", Http1},  // case counts
      {preface.substr(0, preface.size() - 1) + "X", Http1},  // differs at its last byte
  };
  for (const Case& c : cases) EXPECT_EQ(detect_protocol(c.first), c.expected) << '"' << c.first << '"';
}

}  // namespace
}  // namespace orvane::hub
