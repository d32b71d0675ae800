// Started by the monitor's Keeper in place of the server: adds the attempt
// number it was given to runs.txt beside itself, then stays until it is
// ended, as a server that runs well does. Being an executable of its own (no
// script), it is found and ended by the name it is copied under.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  const std::string path(self, static_cast<size_t>(length));
  const std::string runs = path.substr(0, path.rfind('/') + 1) + "runs.txt";
  const std::string line = std::string(argc > 1 ? argv[1] : "") + "\n";
  const int fd = open(runs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written) return 1;
  for (;;) pause();
}
