#include "tls/ssl_util.h"

#include <string>

namespace vorrel::tls {

Error SslError(std::string_view op) {
  std::string reasons;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!reasons.empty()) reasons += "; ";
    if (reason != nullptr) {
      reasons += reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reasons += buf;
    }
  }
  if (reasons.empty()) reasons = "unknown error";
  return Error(std::string(op) + ": " + reasons);
}

}  // namespace vorrel::tls
