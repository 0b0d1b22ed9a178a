// A program that imports planted_library statically: its loader looks for the
// library beside the program before the program's first instruction. It writes
// "imported: 42" to standard error when the import resolved.
#include <windows.h>

extern "C" __declspec(dllimport) int planted_function();

int main() {
  if (planted_function() != 42) return 1;
  const char text[] = "imported: 42\n";
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof text - 1, &done, nullptr);
  return 0;
}
