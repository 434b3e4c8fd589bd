/* A control module for the remover tests. Its unregistration entry points
   append "<entry> <current folder>" to the file that Q9_REMOVE_MODULE_LOG
   names and answer the number in Q9_REMOVE_MODULE_RESULT (0 when unset).
   Built in variants: without entry points (NO_ENTRIES), and with version
   notes that do or do not mark it self-registering (NOTE_KIND). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#ifndef NO_ENTRIES
static int32_t Record(const char* entry) {
  const char* log = getenv("Q9_REMOVE_MODULE_LOG");
  if (log && *log) {
    FILE* f = fopen(log, "a");
    if (f) {
      char cwd[4096];
      fprintf(f, "%s %s\n", entry, getcwd(cwd, sizeof cwd) ? cwd : "?");
      fclose(f);
    }
  }
  const char* result = getenv("Q9_REMOVE_MODULE_RESULT");
  return result && *result ? (int32_t)strtol(result, NULL, 0) : 0;
}

__attribute__((visibility("default"))) int32_t DllUnregisterServer(void) { return Record("machine"); }
__attribute__((visibility("default"))) int32_t DllUnregisterServerUser(void) { return Record("user"); }
#endif

#if defined(NOTE_KIND)
/* The version note as the build writes it (owner "Q9", type 1): format 1,
   file and product versions, then name/value pairs ending with an empty name.
   Kind 1: "OLESelfRegister" for every translation; kind 2: only for a second
   translation (0407/04b0); kind 3: no such string. */
#if NOTE_KIND == 1
#define NOTE_STRINGS "CompanyName\0Halbrook, Inc.\0OLESelfRegister\0\0"
#elif NOTE_KIND == 2
#define NOTE_STRINGS "CompanyName\0Halbrook, Inc.\0" "040704b0\\OLESelfRegister\0\0"
#else
#define NOTE_STRINGS "CompanyName\0Halbrook, Inc.\0"
#endif
struct note_desc {
  uint32_t format, file_ms, file_ls, product_ms, product_ls;
  char strings[sizeof(NOTE_STRINGS "")];
};
struct note {
  uint32_t namesz, descsz, type;
  char name[4];
  struct note_desc desc;
};
__attribute__((section(".note.q9version"), used, aligned(4))) static const struct note q9_note = {
    3, sizeof(struct note_desc), 1, "Q9", {1, 0x00010000u, 0x00000001u, 0x00010000u, 0u, NOTE_STRINGS ""}};
#endif
