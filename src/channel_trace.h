#pragma once
// A trace of both page channels for the end-to-end tests: one line per action dispatched or
// refused by the gate, per external link handed to the browser or kept from it, and per page
// event evaluated, on standard error, with the page loads, the pages loaded, the views'
// layout, the boxes of the toolbar's open surfaces and the main window's reveals. Compiled in only by test builds; the tokens are never
// written.
#include <string_view>

namespace qiv {

#ifdef QIV_TRACE_CHANNEL
void trace_channel(std::string_view what, std::string_view name, std::string_view view);
// Traces a script that dispatches a page event, by the event's name.
void trace_page_event(std::string_view script, std::string_view view);
#else
inline void trace_channel(std::string_view, std::string_view, std::string_view) {}
inline void trace_page_event(std::string_view, std::string_view) {}
#endif

}  // namespace qiv
