#pragma once
// The table a command over machines ends with: one line per machine under a
// header, columns as wide as their widest text plus two blanks, the outcome
// column coloured by how the machine ended, then a line with the counts.

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"

namespace ostrel::machines {

// How an outcome is coloured on a terminal.
enum class Hue { None, Good, Bad, Pending };

class Table {
 public:
  // `hued` is the column that carries each row's hue.
  Table(std::vector<std::string> header, size_t hued);

  // The cells are views: what they show must outlive text(). A row ends at
  // its last cell that is not empty.
  void add_row(std::vector<std::string_view> cells, Hue hue);

  // The whole table, each line ending in a line feed, `last` (unless empty)
  // as its last line; with `colour`, the header, the hued column and `last` carry
  // terminal colours. The last cell of a line is not padded: no blanks at
  // line ends.
  Secret text(std::string_view last, bool colour) const;

 private:
  struct Row {
    std::vector<std::string_view> cells;
    Hue hue;
  };
  std::vector<std::string> header_;
  size_t hued_;
  std::vector<Row> rows_;
};

// "5 machines" or "1 machine".
std::string machine_count_words(size_t machines);

}  // namespace ostrel::machines
