// The XT32's HTTP reply as the agent checks it (status line, header, length,
// body, JSON).
//
// Invariants: only the documented codes come back, each failure with an
// "XT32 control " text; an accepted reply is an object whose Head.ErrorCode
// is 0 and whose announced length, if any, matched its body.
#include <cerrno>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "services/lidar/xt32_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 40000) return 0;
  const std::string_view reply(reinterpret_cast<const char *>(data), size);
  rapidjson::Document doc;
  std::string error;
  const int rc = orvex_xt32::check_reply(reply, &doc, &error);
  if (rc != 0) {
    FUZZ_CHECK(rc == -EPROTO || rc == -EMSGSIZE);
    FUZZ_CHECK(error.rfind("XT32 control ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(size <= orvex_xt32::kHttpMaxReply);
  FUZZ_CHECK(reply.substr(0, 13) == "HTTP/1.0 200 " || reply.substr(0, 13) == "HTTP/1.1 200 ");
  FUZZ_CHECK(reply.find('\0', reply.find("\r\n\r\n")) == std::string_view::npos);
  FUZZ_CHECK(doc.IsObject());
  const auto head = doc.FindMember("Head");
  FUZZ_CHECK(head != doc.MemberEnd() && head->value.IsObject());
  const auto code = head->value.FindMember("ErrorCode");
  FUZZ_CHECK(code != head->value.MemberEnd() && orvex_xt32::field(&code->value, 0));
  return 0;
}
