# The hub's protocol and policy units (the orvane_core library), listed once
# for the main build and for the fuzz build (fuzz/), so that a file left out
# fails both alike. Paths are relative to the project's root. The definitions
# are the ones both builds compile Boost.Asio and Boost.Beast with.
set(ORVANE_CORE_SOURCES
  src/service/hub/fatal.cpp
  src/service/hub/http/block_cache.cpp
  src/service/hub/http/boost_impl.cpp
  src/service/hub/http/http1_connection.cpp
  src/service/hub/http/http2_connection.cpp
  src/service/hub/http/http_date.cpp
  src/service/hub/http/time_policy.cpp
  src/service/hub/routes/media_type.cpp
  src/service/hub/routes/rejection.cpp
  src/service/hub/routes/reply.cpp
  src/service/hub/routes/router.cpp
  src/service/hub/routes/start_body.cpp
  src/service/hub/utf8.cpp)
set(ORVANE_BOOST_DEFINITIONS
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
