// What a call into the web server's parts threw, in the forms the web tests
// compare: an HttpError's text and HTTP status, any other exception's text.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "server/http_error.hpp"

namespace orvex::test {

// What `call` threw ("" when it returned), with the HTTP status of an
// HttpError appended as " [503]".
inline std::string thrown(const std::function<void()> &call) {
  try {
    call();
  } catch (const orvex_web::web::HttpError &e) {
    return std::string(e.what()) + " [" + std::to_string(e.status()) + "]";
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

// The status and text of the HttpError `call` threw; {0, "(accepted)"} when
// it returned. Any other exception passes through.
inline std::pair<int, std::string> status_and_text(const std::function<void()> &call) {
  try {
    call();
  } catch (const orvex_web::web::HttpError &e) {
    return {e.status(), e.what()};
  }
  return {0, "(accepted)"};
}

// The text and status of what `call` threw (status 0 for an exception other
// than an HttpError); {"", 0} when it returned.
inline std::pair<std::string, int> text_and_status(const std::function<void()> &call) {
  try {
    call();
  } catch (const orvex_web::web::HttpError &e) {
    return {e.what(), e.status()};
  } catch (const std::exception &e) {
    return {e.what(), 0};
  }
  return {"", 0};
}

// The text of what `call` threw, `returned` when it returned; an HttpError's
// status goes to `status` where one is given.
inline std::string text_thrown(const std::function<void()> &call, const char *returned, int *status = nullptr) {
  try {
    call();
  } catch (const orvex_web::web::HttpError &e) {
    if (status) *status = e.status();
    return e.what();
  } catch (const std::exception &e) {
    return e.what();
  }
  return returned;
}

}  // namespace orvex::test
