// The CSV column rule that the message's CSV row and the recorder's CSV
// file share.
#ifndef ZULTA_SRC_DATAMESSAGECSV_H
#define ZULTA_SRC_DATAMESSAGECSV_H

#include <string>

namespace tevaku {

// A text as one column of a CSV row separated by sep: line breaks and the
// separator are rewritten so that the column stays one column, and a column
// that begins with a double quote is quoted as CSV readers expect.
std::string CSVColumn(std::string text, const std::string& sep);

}  // namespace tevaku

#endif  // ZULTA_SRC_DATAMESSAGECSV_H
