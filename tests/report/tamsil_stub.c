/* A stand-in for the device-identity library, built as "tamsil.dll". A control file
 * "tamsil.ctl" beside the library sets its answers, one "name=value" per line:
 *   a1_fail_with_params=1  "a1" fails when it is given a non-empty parameter text
 *   a1_fail=1              "a1" always fails
 *   a1_pause_ms=N          "a1" sleeps N ms first (lets concurrent callers meet)
 *   b_fail=N               the first N calls of "b" fail
 *   id_hex=HEX             the bytes "b" writes (at most the buffer size; no NUL added)
 * Each call is appended to "tamsil.log" beside the library as one line of tab-separated
 * fields; texts are written in hex so that any byte survives. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int a1(const char* key, int n, const char* s3, const char* params, const char* s5, char flag);
int b(const char* key, char* buffer, int size);

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static int g_b_calls = 0;

/* The folder of this library, from the process's mappings (the loader may have been
 * given another name for the same file). */
static void Folder(char* out, size_t size) {
  out[0] = '\0';
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return;
  const uintptr_t self = (uintptr_t)&Folder;
  char line[4096];
  while (fgets(line, sizeof line, maps)) {
    uintptr_t lo = 0, hi = 0;
    if (sscanf(line, "%lx-%lx", &lo, &hi) != 2 || self < lo || self >= hi) continue;
    char* path = strchr(line, '/');
    if (!path) break;
    path[strcspn(path, "\n")] = '\0';
    char* slash = strrchr(path, '/');
    if (slash) *slash = '\0';
    snprintf(out, size, "%s", path);
    break;
  }
  fclose(maps);
}

static long Control(const char* name, char* text, size_t text_size) {
  char folder[2048], path[2200], line[1024];
  Folder(folder, sizeof folder);
  snprintf(path, sizeof path, "%s/tamsil.ctl", folder);
  FILE* f = fopen(path, "r");
  long value = 0;
  if (text && text_size) text[0] = '\0';
  if (!f) return 0;
  const size_t len = strlen(name);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, name, len) != 0 || line[len] != '=') continue;
    line[strcspn(line, "\r\n")] = '\0';
    if (text) snprintf(text, text_size, "%s", line + len + 1);
    value = strtol(line + len + 1, NULL, 10);
  }
  fclose(f);
  return value;
}

static void Hex(FILE* f, const char* s) {
  if (!s) {
    fputs("(null)", f);
    return;
  }
  for (; *s; ++s) fprintf(f, "%02x", (unsigned char)*s);
  fputc('.', f); /* keeps an empty text visible */
}

static void Log(const char* what, const char* key, int n, const char* s3, const char* params, const char* s5,
                int flag, int rc) {
  char folder[2048], path[2200];
  Folder(folder, sizeof folder);
  snprintf(path, sizeof path, "%s/tamsil.log", folder);
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\t", what);
  Hex(f, key);
  fprintf(f, "\t%d\t", n);
  Hex(f, s3);
  fputc('\t', f);
  Hex(f, params);
  fputc('\t', f);
  Hex(f, s5);
  fprintf(f, "\t%d\t%d\n", flag, rc);
  fclose(f);
}

int a1(const char* key, int n, const char* s3, const char* params, const char* s5, char flag) {
  const long pause = Control("a1_pause_ms", NULL, 0);
  if (pause > 0) {
    struct timespec ts = {pause / 1000, (pause % 1000) * 1000000L};
    nanosleep(&ts, NULL);
  }
  int rc = 0;
  if (Control("a1_fail", NULL, 0)) rc = 6;
  if (Control("a1_fail_with_params", NULL, 0) && params && params[0]) rc = 5;
  pthread_mutex_lock(&g_mu);
  Log("a1", key, n, s3, params, s5, flag, rc);
  pthread_mutex_unlock(&g_mu);
  return rc;
}

int b(const char* key, char* buffer, int size) {
  pthread_mutex_lock(&g_mu);
  const int call = ++g_b_calls;
  int rc = 0;
  if (call <= Control("b_fail", NULL, 0)) {
    rc = 3;
  } else {
    char hex[1024];
    Control("id_hex", hex, sizeof hex);
    for (int i = 0; i < size && hex[2 * i] && hex[2 * i + 1]; ++i) {
      unsigned v = 0;
      sscanf(hex + 2 * i, "%2x", &v);
      buffer[i] = (char)v;
    }
  }
  Log("b", key, size, "", "", "", 0, rc);
  pthread_mutex_unlock(&g_mu);
  return rc;
}
