#pragma once
// The operator page's files, embedded in the executable: the page needs nothing from outside.
// page_index_html holds placeholders ({{CAPTION}}, {{AVISO_CAPTION}}, {{AVISO_TEXTO}}, {{AVISO_BOTAO}},
// {{FABRICANTE}}) that the server fills with HTML-escaped text.

#include <string_view>

namespace dadosbrutos::page_assets {

extern const std::string_view index_html;
extern const std::string_view app_css;
extern const std::string_view app_js;
extern const std::string_view logo_svg;

}  // namespace dadosbrutos::page_assets
