#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page/Command.h"

namespace quillon {

// `Fonts`: the installed fonts (fontconfig) and a font's default line height
// (Pango's metrics). Runs in the page process: fonts need no display.
// A font is named by its PostScript name, as the page's font names are.
class Fonts : public Command {
public:
    using Command::Command;

    static void describe(script::ClassBuilder<Fonts>& c) {
        c.name("Fonts");
        c.method("availableFonts", &Fonts::availableFonts);
        c.method("availableFontFamilies", &Fonts::availableFontFamilies);
        c.method("availableMembersOfFontFamily:", &Fonts::availableMembersOfFontFamily);
        c.method("defaultLineHeightForFont:ofSize:", &Fonts::defaultLineHeightForFont, "getLineHeight");
    }

    // PostScript names of every installed font, sorted, each once.
    std::vector<std::string> availableFonts() const;
    // Family names, sorted, each once.
    std::vector<std::string> availableFontFamilies() const;
    // [name, face, weight (0 to 15, regular 5, bold 9), traits] per member;
    // none for a family that is not installed.
    std::optional<nlohmann::json> availableMembersOfFontFamily(const std::string& family) const;
    // Ascent, descent and line gap at the size in points; 0 for an unknown font.
    double defaultLineHeightForFont(const std::string& name, double size) const;

    // The trait bits of a member.
    static constexpr int kItalicTrait = 0x1;
    static constexpr int kBoldTrait = 0x2;
    static constexpr int kExpandedTrait = 0x20;
    static constexpr int kCondensedTrait = 0x40;
    static constexpr int kFixedPitchTrait = 0x400;
    // A fontconfig weight on the 0 to 15 scale of font weights.
    static int weightOf(int fontconfigWeight);
};

}  // namespace quillon
