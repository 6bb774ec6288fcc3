// The display form of received texts: nothing a text holds can move the cursor, clear the
// screen or switch the terminal's modes, and every byte shows up as something readable.
#include "chat.h"

// Windows-1252's characters for the bytes 0x80 to 0x9F; 0 where it has none.
static const unsigned short CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0};

static void AppendUtf8(std::string* out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out->push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out->push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence of two or more bytes at text[i], with its code
// point in *codePoint; 0 when there is none (overlong forms, surrogates and values beyond
// U+10FFFF are not well-formed).
static size_t Utf8SequenceAt(const std::string& text, size_t i, unsigned* codePoint) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  unsigned value = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  static const unsigned smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

// One byte that is not part of well-formed UTF-8, read as Windows-1252; its five unassigned
// bytes show as their value in hexadecimal.
static void AppendCp1252(std::string* out, unsigned char byte) {
  unsigned codePoint = byte >= 0xA0 ? byte : CP1252_HIGH[byte - 0x80];
  if (codePoint != 0) {
    AppendUtf8(out, codePoint);
    return;
  }
  static const char hex[] = "0123456789ABCDEF";
  *out += "\\x";
  out->push_back(hex[byte >> 4]);
  out->push_back(hex[byte & 0xF]);
}

std::string DisplayForm(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (byte == '\t' || byte == '\n' || (byte >= 0x20 && byte < 0x7F)) {
      out.push_back(static_cast<char>(byte));
    } else if (byte < 0x20) {
      out.push_back('^');
      out.push_back(static_cast<char>(byte + 0x40));
    } else if (byte == 0x7F) {
      out += "^?";
    } else {
      unsigned codePoint = 0;
      size_t length = Utf8SequenceAt(text, i, &codePoint);
      if (length == 0) {
        AppendCp1252(&out, byte);
      } else if (codePoint < 0xA0) {
        // C1 controls act as ESC and a letter on some terminals; show them as that pair.
        out += "^[";
        out.push_back(static_cast<char>(codePoint - 0x40));
        i += length - 1;
      } else {
        out.append(text, i, length);
        i += length - 1;
      }
    }
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}
