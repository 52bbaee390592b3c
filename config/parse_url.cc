#include "config/parse_url.h"

// The rules are those of two ECMAScript searches, "(.+)\?" for the base and
// "([^?&]+)=([^?&]+)" repeated for the pairs, written out by hand: the library's regular
// expressions recurse per character and overflow the stack on long input.
ParsedUrl ParseUrl(std::string_view url) {
  ParsedUrl out;
  auto line_break = [](char c) { return c == '\n' || c == '\r'; };
  // "." stops at line breaks, so the first line with a "?" after its first character
  // gives the base, up to that line's last "?".
  for (size_t start = 0; start < url.size() && out.base.empty();) {
    size_t end = start;
    while (end < url.size() && !line_break(url[end])) ++end;
    for (size_t q = end; q > start + 1;) {
      --q;
      if (url[q] == '?') {
        out.base = std::string(url.substr(start, q - start));
        break;
      }
    }
    if (!out.base.empty()) break;
    start = end + 1;
  }
  auto separator = [](char c) { return c == '?' || c == '&'; };
  size_t run = 0;
  while (run < url.size()) {
    if (separator(url[run])) {
      ++run;
      continue;
    }
    size_t end = run;
    while (end < url.size() && !separator(url[end])) ++end;
    // The greedy key takes the last "=" that leaves a value behind it.
    for (size_t eq = end - 1; eq > run; --eq) {
      if (url[eq] == '=' && eq + 1 < end) {
        out.query[std::string(url.substr(run, eq - run))] = std::string(url.substr(eq + 1, end - eq - 1));
        break;
      }
    }
    run = end;
  }
  return out;
}
