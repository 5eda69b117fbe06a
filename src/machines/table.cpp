/*
 * Lays out rows of text in aligned columns and returns them as one Secret. The constructor fixes
 * the header and the coloured column, add_row collects views without copying their text, and
 * text() goes over the rows twice: once to find the column widths, once to write the lines. Widths
 * are taken from the bare cells, so colour sequences never shift a column.
 */
#include "machines/table.h"

#include <algorithm>

#include "common/cells.h"

namespace ostrel::machines {

namespace {

constexpr const char* BOLD = "\x1b[1m";
constexpr const char* GREEN = "\x1b[1;32m";
constexpr const char* RED = "\x1b[1;31m";
constexpr const char* YELLOW = "\x1b[1;33m";
constexpr const char* PLAIN = "\x1b[0m";
constexpr size_t GAP = 2;  // blanks between columns

// Null means no colour sequence at all, so the cell gets no closing PLAIN either.
const char* colour_of(Hue hue) {
  switch (hue) {
    case Hue::None: return nullptr;
    case Hue::Good: return GREEN;
    case Hue::Bad: return RED;
    case Hue::Pending: return YELLOW;
  }
  return nullptr;
}

// Columns are as wide as their widest text, counted in terminal cells.
size_t width_of(std::string_view text) { return cells::width(text); }

void append(Secret& out, std::string_view text) {
  for (char c : text) out.push_back(c);
}

// Pads by terminal cells, not bytes: "web-1" in a column 8 wide gets 8 + 2 - 5 = 5 blanks.
void append_padded(Secret& out, std::string_view text, size_t width) {
  append(out, text);
  for (size_t n = width_of(text); n < width + GAP; ++n) out.push_back(' ');
}

}  // namespace

Table::Table(std::vector<std::string> header, size_t hued) : header_(std::move(header)), hued_(hued) {}

void Table::add_row(std::vector<std::string_view> cells, Hue hue) { rows_.push_back({std::move(cells), hue}); }

Secret Table::text(std::string_view last, bool colour) const {
  std::vector<size_t> widths;
  for (const auto& h : header_) widths.push_back(width_of(h));
  // Cells beyond the header's columns are neither measured nor printed, and a row may have fewer
  // cells than the header.
  for (const auto& row : rows_)
    for (size_t c = 0; c < row.cells.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], width_of(row.cells[c]));

  Secret out;
  auto line = [&](const std::vector<std::string_view>& cells, const char* hue) {
    // Drops empty cells from the end only: {"web-1", "", ""} prints as "web-1" without padding,
    // while an empty cell in the middle is padded to keep later columns in place.
    size_t end = std::min(cells.size(), widths.size());
    while (end > 0 && cells[end - 1].empty()) --end;
    for (size_t c = 0; c < end; ++c) {
      const bool hued = hue && c == hued_;
      if (hued) append(out, hue);
      if (c + 1 == end)
        append(out, cells[c]);
      else
        append_padded(out, cells[c], widths[c]);
      if (hued) append(out, PLAIN);
    }
    out.push_back('\n');
  };
  if (colour) append(out, BOLD);
  // The header passes no hue, as a PLAIN after its hued cell would end the bold early.
  line(std::vector<std::string_view>(header_.begin(), header_.end()), nullptr);
  if (colour) append(out, PLAIN);
  for (const auto& row : rows_) line(row.cells, colour ? colour_of(row.hue) : nullptr);
  if (last.empty()) return out;
  if (colour) append(out, BOLD);
  append(out, last);
  if (colour) append(out, PLAIN);
  out.push_back('\n');
  return out;
}

std::string machine_count_words(size_t machines) {
  return std::to_string(machines) + (machines == 1 ? " machine" : " machines");
}

}  // namespace ostrel::machines
