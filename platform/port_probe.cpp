#include "platform/port_probe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>

namespace platform {
namespace {

// The kernel's TCP states, by their number in the table, named as netstat
// names them.
const char* stateName(unsigned long state) {
  static const char* const names[] = {"UNKNOWN",    "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                                      "FIN_WAIT_1", "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                                      "CLOSE_WAIT", "LAST_ACK",    "LISTENING", "CLOSING"};
  return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

bool parseHex(const std::string& text, unsigned long& value) {
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 16);
  return *end == '\0';
}

// The table writes each 32-bit word of the address as the hex of its value in
// the kernel's memory, so the words go back into memory as they are.
bool parseAddressWords(const std::string& hex, uint32_t* words, size_t count) {
  if (hex.size() != count * 8) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned long word = 0;
    if (!parseHex(hex.substr(i * 8, 8), word)) return false;
    words[i] = static_cast<uint32_t>(word);
  }
  return true;
}

// "0100007F:1F90" -> "127.0.0.1:8080"; "...:1F90" of tcp6 -> "[::1]:8080".
bool endpointText(const std::string& field, bool ipv6, std::string& out) {
  const size_t colon = field.find(':');
  unsigned long port = 0;
  if (colon == std::string::npos || !parseHex(field.substr(colon + 1), port) || port > 0xFFFF) return false;
  char text[INET6_ADDRSTRLEN];
  if (ipv6) {
    in6_addr address{};
    uint32_t words[4];
    if (!parseAddressWords(field.substr(0, colon), words, 4)) return false;
    static_assert(sizeof words == sizeof address.s6_addr);
    std::copy_n(reinterpret_cast<const unsigned char*>(words), sizeof words, address.s6_addr);
    if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return false;
    out = std::string("[") + text + "]:" + std::to_string(port);
  } else {
    in_addr address{};
    uint32_t word = 0;
    if (!parseAddressWords(field.substr(0, colon), &word, 1)) return false;
    address.s_addr = word;
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return false;
    out = std::string(text) + ":" + std::to_string(port);
  }
  return true;
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void appendTable(const char* path, bool ipv6, std::vector<std::string>& lines) {
  std::ifstream table(path);
  for (std::string entry; std::getline(table, entry);) {
    std::string line = netstatLineOf(entry, ipv6);
    if (!line.empty()) lines.push_back(std::move(line));
  }
}

}  // namespace

std::string netstatLineOf(const std::string& tableEntry, bool ipv6) {
  std::istringstream fields(tableEntry);
  std::string slot, local, foreign, state;
  if (!(fields >> slot >> local >> foreign >> state) || slot.empty() || slot.back() != ':') return {};
  unsigned long stateNumber = 0;
  std::string localText, foreignText;
  if (!parseHex(state, stateNumber) || !endpointText(local, ipv6, localText) ||
      !endpointText(foreign, ipv6, foreignText))
    return {};
  return "  TCP    " + padded(localText, 23) + padded(foreignText, 23) + stateName(stateNumber);
}

std::vector<std::string> tcpSocketLines() {
  std::vector<std::string> lines;
  appendTable("/proc/net/tcp", false, lines);
  appendTable("/proc/net/tcp6", true, lines);
  return lines;
}

}  // namespace platform
