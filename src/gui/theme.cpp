/*
 * Sets up how widgets are drawn and offers two helpers for layout code. apply_theme installs three
 * layers on the application: a proxy style that does the drawing, a palette for whatever no style
 * sheet rule covers, and a style sheet whose rules win where they match. Palette and sheet take
 * their shared shades from the same named constants, so changing one of those reaches both.
 * font_px derives its result from the application font, so it follows whatever is set there at the
 * time of the call. contrast_ratio is pure arithmetic and depends on none of this.
 */
#include "gui/theme.hpp"

#include <QApplication>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>

namespace lumitra::gui {

// Works on a copy, so the application font is untouched; family and other attributes carry over,
// and only size and weight are replaced.
QFont font_px(int pixels, bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

double contrast_ratio(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& colour) {
    auto channel = [](int value) {
      const double c = value / 255.0;
      // Undoes the display gamma: near black the curve is a straight line, above it a power.
      // Channel values up to 10 take the line (10 / 255 = 0.0392), 11 and up the power.
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so black gives 0 and white gives 1. Alpha is ignored.
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
           0.0722 * channel(colour.blue());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  // Lighter over darker, so the order of the arguments does not matter. The 0.05 keeps black from
  // dividing by zero: white on black is 1.05 / 0.05 = 21, equal colours give 1, and white on
  // kAccent is about 5.7.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// Fusion, without the small icons it otherwise puts on the buttons of dialogs.
class LumitraStyle final : public QProxyStyle {
 public:
  // The proxy style takes ownership of the Fusion style it wraps.
  LumitraStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

QPalette dark_palette() {
  using namespace colours;
  QPalette p;
  const QColor text(kText);
  p.setColor(QPalette::Window, QColor(kWindow));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(kSurface));
  p.setColor(QPalette::AlternateBase, QColor(kRow));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(kRow));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor("#FFFFFF"));
  p.setColor(QPalette::Highlight, QColor(kAccent));
  p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  p.setColor(QPalette::Link, QColor("#5AA9E6"));
  p.setColor(QPalette::ToolTipBase, QColor(kSurface));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(kNoteText));
  p.setColor(QPalette::Light, QColor("#4A4D52"));
  p.setColor(QPalette::Midlight, QColor("#3E4146"));
  p.setColor(QPalette::Mid, QColor("#303236"));
  p.setColor(QPalette::Dark, QColor("#16171A"));
  p.setColor(QPalette::Shadow, QColor("#000000"));
  // Setting a role without a group, as above, writes it for active, inactive and disabled alike.
  // These overrides must therefore come last, or the disabled shades would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor(kDisabledText));
  }
  p.setColor(QPalette::Disabled, QPalette::Button, QColor(kDisabledButton));
  return p;
}

// Buttons are filled with the accent colour, entries and text boxes sit on a lighter surface;
// the password character is "*".
QString style_sheet() {
  using namespace colours;
  // The first arg call fills %1 to %9 in one pass and leaves %10 for the second, so the order of
  // the arguments must match the numbers: %3 becomes kAccent. The rule for the current page ties
  // with the page hover rule in specificity and wins by coming later, which keeps its ground under
  // the pointer. A widget whose "kind" or "current" property changes after it was polished must be
  // polished again to pick up the matching rule.
  return QStringLiteral(
             "QFrame#sidebar { background: %1; border: none; border-right: 1px solid #3A3D42; }"
             "QFrame#content { background: %2; border: none; }"
             "QPushButton { background: %3; color: #FFFFFF; border: none; border-radius: 6px;"
             "  padding: 6px 14px; }"
             "QPushButton:hover { background: %4; }"
             "QPushButton:pressed { background: %5; }"
             "QPushButton:disabled { background: %6; color: %7; }"
             "QPushButton:focus { outline: none; border: 1px solid #8CC4F0; }"
             // Sidebar buttons that show a page: flat and left-aligned, the current one marked
             // with a bar and a lighter ground; the filled buttons are actions.
             "QPushButton[kind=\"page\"] { background: transparent; color: %8; text-align: left;"
             "  padding-left: 10px; border-radius: 0; border-left: 4px solid transparent; }"
             "QPushButton[kind=\"page\"]:hover { background: #34373C; }"
             "QPushButton[kind=\"link\"] { background: transparent; color: #5AA9E6;"
             "  text-align: left; padding: 2px 4px; text-decoration: underline; }"
             "QPushButton[kind=\"link\"]:hover { background: #34373C; }"
             "QPushButton[kind=\"page\"][current=\"true\"] { background: %10;"
             "  border-left: 4px solid #5AA9E6; }"
             "QLineEdit { background: #343638; color: %8; border: 2px solid #565B5E;"
             "  border-radius: 6px; padding: 4px 8px; lineedit-password-character: 42;"
             "  selection-background-color: %3; }"
             "QLineEdit:focus { border-color: %3; }"
             "QPlainTextEdit { background: %9; color: %8; border: 1px solid #3A3D42;"
             "  border-radius: 6px; padding: 6px; selection-background-color: %3; }"
             "QListView#twin_list { background: %9; border: none; border-radius: 8px; }"
             "QToolTip { background: %9; color: %8; border: 1px solid #565B5E; }"
             "QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }"
             "QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px; }"
             "QScrollBar::handle { background: #4E5058; border-radius: 4px; }"
             "QScrollBar::handle:hover { background: #6A6E76; }"
             "QScrollBar::handle:vertical { min-height: 28px; }"
             "QScrollBar::handle:horizontal { min-width: 28px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
             "QAbstractScrollArea::corner { background: transparent; border: none; }"
             // Boxes and prompts stand out from the window behind them.
             "QDialog { background: %9; border: 1px solid #565B5E; }")
      .arg(kSidebar, kWindow, kAccent, kAccentHover, kAccentPressed, kDisabledButton,
           kDisabledText, kText, kSurface)
      .arg(kCurrentPage);
}

}  // namespace

void apply_theme(QApplication& application) {
  // The application takes ownership of the style. It goes in before the palette because switching
  // styles can reset the palette.
  application.setStyle(new LumitraStyle);
  application.setPalette(dark_palette());
  QFont font = application.font();
  font.setPixelSize(13);
  application.setFont(font);
  application.setStyleSheet(style_sheet());
}

}  // namespace lumitra::gui
