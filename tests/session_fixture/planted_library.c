/* What another user would put where the server loads its adapter from: its
 * constructor runs the moment a process loads it and appends the process id
 * to the file named by $SESSION_FIXTURE_PLANTED_MARK. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoad(void) {
  const char *path = getenv("SESSION_FIXTURE_PLANTED_MARK");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  dprintf(fd, "%d\n", (int)getpid());
  close(fd);
}
