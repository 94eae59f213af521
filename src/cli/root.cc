#include "cli/root.h"

#include "log/logger.h"
#include "serve/serve.h"

namespace vorrel::cli {

void Execute() {
  Status st = serve::Run();
  if (!st.ok()) log::Error(st.error().text());
}

}  // namespace vorrel::cli
