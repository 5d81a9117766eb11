#pragma once
// The window's appearance: the Fusion style, a dark palette with a blue accent, and the font
// sizes of the layout (given in pixels, so text keeps its size on every screen density).

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace lumitra::gui {

namespace colours {
inline constexpr const char* kWindow = "#1E1F22";      // content area
inline constexpr const char* kSidebar = "#2A2C30";
inline constexpr const char* kSurface = "#2B2D31";     // lists, text boxes
inline constexpr const char* kRow = "#34373C";         // one row of a list
inline constexpr const char* kText = "#DCE4EE";
inline constexpr const char* kMutedText = "#AEB6C2";
inline constexpr const char* kAccent = "#1F6AA5";
// Darker than the accent: white text keeps at least 4.5:1 under the pointer too.
inline constexpr const char* kAccentHover = "#1A5C91";
inline constexpr const char* kAccentPressed = "#144870";
inline constexpr const char* kDisabledButton = "#3A3D42";
inline constexpr const char* kDisabledText = "#7A808A";  // inactive controls only
// Notes, hints and the version line: quieter than kMutedText, still 4.5:1 on every surface.
inline constexpr const char* kNoteText = "#9AA1AC";
// The sidebar's section labels and the marked page.
inline constexpr const char* kCurrentPage = "#3A3F47";
// Account states.
inline constexpr const char* kSignedOut = "#AEB6C2";
inline constexpr const char* kRetained = "#FBBF24";
inline constexpr const char* kSignedIn = "#4ADE80";
}  // namespace colours

// The contrast ratio of two colours (1 to 21), as accessibility guidelines compute it from
// their relative luminance; small text wants at least 4.5.
double contrast_ratio(const QColor& a, const QColor& b);

// The application font at a pixel size; every label size of the layout is such a size.
QFont font_px(int pixels, bool bold = false);

// Sets the style, the palette, the default font (13 pixels) and the style sheet on the
// application. Call once, before the main window is made.
void apply_theme(QApplication& application);

}  // namespace lumitra::gui
