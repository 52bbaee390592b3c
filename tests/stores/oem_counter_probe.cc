// One installer process's use of the OEM counter: adds each argument in turn.
#include "common/product_paths.h"
#include "src/impl/oem_table.h"

int main(int argc, char** argv) {
  ProductPaths::GetInstance().Init(L"Velmoro");
  for (int i = 1; i < argc; ++i) OemCounter::GetInstance().Add(argv[i]);
  return 0;
}
