// The access policy parser. A policy that parses must decide a few calls without failing in
// any other way than a denial; an error must name the file and a line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = vorrel::access::Policy::Parse(text, "p.toml");
  if (!policy.ok()) {
    if (!policy.error().text().starts_with("p.toml:")) std::abort();
    return 0;
  }
  const vorrel::access::Identity id{"ops-a", std::string(64, 'a'), {"h.example.net"}};
  const struct {
    const char* method;
    const char* subject;
  } calls[] = {{"RunCommand", "/usr/bin/df"},
               {"ServiceStop", "nginx"},
               {"GetFile", "/srv/../etc/x"},
               {"Info", ""}};
  for (const auto& call : calls) {
    for (const vorrel::access::Identity* who :
         {&id, static_cast<const vorrel::access::Identity*>(nullptr)}) {
      vorrel::Status st = (*policy)->Decide(who, call.method, call.subject);
      if (!st.ok() && (st.error().Code() != vorrel::access::kPermissionDeniedCode ||
                       !st.error().text().starts_with("permission denied: "))) {
        std::abort();
      }
    }
  }
  return 0;
}
