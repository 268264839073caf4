// Checks talox-client makes on what its user gives it, before the slot is
// touched: the range of --set values and --at times, the numbers inside the
// XML fragments, and whether a fragment is well-formed XML at all. Pure
// functions over strings (check_fragment_* read the named file); each returns
// true when the input is acceptable, or false with a message in *err that
// names the option, the field and, for fragments, the line.
#pragma once

#include <string>

namespace client {

// Longest time after the first start that --at accepts, in seconds (a year):
// a later action could never fall due in a desk run.
constexpr double kMaxActionTime = 365.0 * 86400;

// The range check of a --set value that has already passed its type check:
// ncpus and gpu_usage are counts up to 1024, fractions lie in 0..1, times
// and sizes are not negative and at most 1e15. Fields without a range pass.
// False with *err naming the field and the range.
bool check_set_range(const std::string& field, const std::string& value, std::string* err);

// Scans the fragment text for numeric elements of the record that `tag`
// opens (host_info, global_preferences, proxy_info) whose text is not a
// number of the element's type. False with *err "OPTION FILE: line N: <name>
// ..." for the first one. A text that is not well-formed passes here.
bool check_fragment_values(const std::string& option, const std::string& path,
                           const std::string& tag, const std::string& text, std::string* err);

// Checks that the text is well-formed: every start tag closed in order,
// comments and declarations closed, no stray '<'. False with *err
// "FILE does not parse: line N: ..." naming the first fault.
bool check_fragment_syntax(const std::string& path, const std::string& text, std::string* err);

}  // namespace client
