/*
 * Builds the small widgets that pages share, and converts between paths, button captions and the
 * text the user sees. A page makes a label or button and hands it to pack(), which wraps it in a
 * holder whose layouts carry the padding. ElidingLabel measures each line of its text with the
 * current font, and its size hints, its drawing and its tool tip all depend on those widths.
 * text() stays whole throughout, so copying and the tool tip need no second string. BusyCursor
 * ties the application's override cursor to a scope.
 */
#include "gui/widgets.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPushButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QSpacerItem>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/theme.hpp"

namespace lumitra::gui {

QWidget* pack(QVBoxLayout* column, QWidget* widget, Pad pad, Place place) {
  auto* holder = new QWidget;
  auto* box = new QVBoxLayout(holder);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  // Preferred: the padding keeps its size while there is room and may shrink when there is not.
  box->addSpacerItem(new QSpacerItem(0, pad.top, QSizePolicy::Minimum, QSizePolicy::Preferred));
  // The side padding sits on this inner row and the vertical padding in the spacers around it, so
  // only the vertical part can shrink.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(pad.left, 0, pad.right, 0);
  row->setSpacing(0);
  switch (place) {
    case Place::FillX:
      row->addWidget(widget, 1);
      // Takes what a widget with a maximum width leaves, so that it stays at the left.
      row->addStretch(0);
      break;
    case Place::Center:
      row->addWidget(widget, 0, Qt::AlignHCenter | Qt::AlignVCenter);
      break;
    case Place::Left:
      row->addWidget(widget, 0, Qt::AlignLeft | Qt::AlignVCenter);
      row->addStretch(1);
      break;
  }
  box->addLayout(row);
  box->addSpacerItem(
      new QSpacerItem(0, pad.bottom, QSizePolicy::Minimum, QSizePolicy::Preferred));
  // Maximum keeps the holder from growing past its size hint, so spare height in the column is not
  // spread between the packed widgets.
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  column->addWidget(holder);
  return holder;
}

QLabel* make_label(const QString& text, int pixels, bool bold) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font_px(pixels, bold));
  return label;
}

QPushButton* make_button(const QString& text) {
  // Qt draws "&&" as a single "&", so "Save & Close" is stored as "Save && Close". Compare
  // captions through shown_text(), which reverses this, and not through text().
  return new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")));
}

QString shown_text(const QAbstractButton* button) {
  return button->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
}

QString path_text(const std::filesystem::path& path) {
  return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

std::filesystem::path to_path(const QString& text) {
  return std::filesystem::path(QFile::encodeName(text).toStdString());
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  // Ignored makes the layout disregard the width hint, so a long path cannot push the window
  // wider.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("Copy"), this);
  connect(copy, &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(this->text()); });
  addAction(copy);
}

QSize ElidingLabel::sizeHint() const {
  const QFontMetrics metrics(font());
  const QStringList lines = text().split(QLatin1Char('\n'));
  int width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  const QMargins m = contentsMargins();
  // An empty text still splits into one empty line, so the label keeps the height of one line.
  return {width + m.left() + m.right(),
          static_cast<int>(lines.size()) * metrics.lineSpacing() + m.top() + m.bottom()};
}

QSize ElidingLabel::minimumSizeHint() const {
  const QSize hint = sizeHint();
  // A text 400 pixels wide may shrink to 60, while one of 25 keeps its 25. The height is never
  // reduced.
  return {std::min(hint.width(), 60), hint.height()};
}

bool ElidingLabel::is_elided() const {
  const QFontMetrics metrics(font());
  // This must stay the same width that paintEvent() elides to, or the tool tip would disagree with
  // what is drawn.
  const int width = contentsRect().width();
  for (const QString& line : text().split(QLatin1Char('\n'))) {
    if (metrics.horizontalAdvance(line) > width) return true;
  }
  return false;
}

void ElidingLabel::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 foregroundRole()));
  const QFontMetrics metrics(font());
  const QRect area = contentsRect();
  const QStringList lines = text().split(QLatin1Char('\n'));
  const int block = static_cast<int>(lines.size()) * metrics.lineSpacing();
  int y = area.top();
  // With 40 pixels of height and two lines of 15, the block starts 5 pixels down. A block taller
  // than the area starts at its top, so the first line stays visible.
  if (alignment() & Qt::AlignVCenter) y += std::max(0, (area.height() - block) / 2);
  for (const QString& line : lines) {
    const QString shown = metrics.elidedText(line, Qt::ElideMiddle, area.width());
    painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                     Qt::AlignLeft | Qt::AlignVCenter, shown);
    y += metrics.lineSpacing();
  }
}

bool ElidingLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (is_elided()) {
      QToolTip::showText(help->globalPos(), text(), this);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    // Handled in both cases, so QLabel never shows a tool tip of its own.
    return true;
  }
  return QLabel::event(event);
}

// Qt keeps override cursors on a stack, so nested objects work as long as each one's restore
// matches its own set.
BusyCursor::BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace lumitra::gui
