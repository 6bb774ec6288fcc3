// The sending policy. The server relays only the first text of each read it makes, so lines
// ready together travel joined into one text, and texts go at least SEND_GAP_MS apart.
#include "chat.h"

void QueueLine(Outbox* outbox, const std::string& name, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string signedLine = name.empty() ? std::string() : name + ": ";
  for (char c : line) {
    if (c != '\0') signedLine.push_back(c);
  }
  outbox->bytes += signedLine.size();
  outbox->lines.push_back(std::move(signedLine));
}

// Where to cut a line longer than limit: at limit, moved back to the start of a UTF-8
// character when limit falls inside one.
static size_t CutPoint(const std::string& line, size_t limit) {
  size_t cut = limit;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80; ++back) --cut;
  return (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80 ? limit : cut;
}

std::string TakeText(Outbox* outbox) {
  std::deque<std::string>& lines = outbox->lines;
  if (lines.empty()) return std::string();
  if (lines.front().size() > JOINED_TEXT_LIMIT) {
    size_t cut = CutPoint(lines.front(), JOINED_TEXT_LIMIT);
    std::string piece = lines.front().substr(0, cut);
    lines.front().erase(0, cut);
    outbox->bytes -= cut;
    return piece;
  }
  std::string text;
  bool first = true;
  while (!lines.empty() && text.size() + !first + lines.front().size() <= JOINED_TEXT_LIMIT) {
    if (!first) text += '\n';
    text += lines.front();
    outbox->bytes -= lines.front().size();
    lines.pop_front();
    first = false;
  }
  return text;
}
