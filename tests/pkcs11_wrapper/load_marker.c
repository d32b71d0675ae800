/* Marks that the library was loaded: its constructor creates "<library>.loaded"
 * next to the library file, before any PKCS#11 call, as hostile code would
 * run the moment a process loads it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoad(void) {
  Dl_info info;
  char path[4096];
  if (!dladdr((void *)markLoad, &info) || !info.dli_fname) return;
  if (snprintf(path, sizeof path, "%s.loaded", info.dli_fname) >= (int)sizeof path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
