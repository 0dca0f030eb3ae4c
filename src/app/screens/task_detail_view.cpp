/*
 * Draws the transfer details page in Qt and connects it to the presenter that runs on the core
 * loop. The presenter's view models pass through a locked waiting list to the GUI thread, where
 * the view gives their row changes to the list model and fills its labels, ring and buttons from
 * the newest one. Clicks travel the other way: each is posted to the core loop and starts an
 * operation of the presenter there. Row changes are incremental, so models must be applied in the
 * order they were published. A shared holder owns the presenter, so page callbacks can outlive it
 * and find it empty.
 */
#include "app/screens/task_detail_view.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/l10n/source_translations.hpp"
#include "app/utils/async.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/elided_text_label.hpp"
#include "app/widgets/icons.hpp"
#include "app/widgets/status_badge.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

const QColor kAmber{0xB5, 0x6A, 0x17};
const QColor kViolet{0x72, 0x54, 0xC9};

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// Compares against visibility relative to the parent, because plain isVisible() is false for every
// child while the page itself is hidden. Calling setVisible only on a difference avoids needless
// layout work on each refresh.
void setShown(QWidget* widget, bool shown) {
  if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

// Plain text format matters because labels also show text that comes from tasks, such as titles
// and errors; with Qt's automatic detection, a name containing tags would be rendered as markup.
QLabel* plainLabel(QWidget* parent, TextRole role) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  applyTextRole(*label, role);
  return label;
}

// Returns bare declarations without a selector, ending in a semicolon, so that a caller can append
// further ones such as the text colour.
QString boxStyle(const QColor& ground) {
  return QStringLiteral("background:%1;border-radius:12px;padding:12px;").arg(ground.name());
}

}  // namespace

QColor detailToneColor(DetailTone tone) {
  switch (tone) {
    case DetailTone::muted:
      return colors::kMutedGrey;
    case DetailTone::accent:
      return colors::kAccent;
    case DetailTone::online:
      return colors::kOnlineGreen;
    case DetailTone::amber:
      return kAmber;
    case DetailTone::error:
      return colors::kErrorRed;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new tone is left out.
  return colors::kMutedGrey;
}

// ---- ProgressRing

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
  setFixedSize(kDiameter, kDiameter);
}

void ProgressRing::setProgress(double fraction, std::optional<double> networkFraction,
                               const QString& percent) {
  // A refresh often changes other parts of the page only; an exact match of all three values skips
  // the repaint.
  if (fraction_ == fraction && networkFraction_ == networkFraction && percent_ == percent) return;
  fraction_ = fraction;
  networkFraction_ = networkFraction;
  percent_ = percent;
  update();
}

// Paints from back to front: the grey track or the faint network arc, then the acknowledged arc
// over it, then the percent text in the middle.
void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal stroke = 8;
  // A pen is centred on the outline it follows, so the ring is inset by half the stroke, 4 pixels,
  // to keep its outer edge from being clipped by the widget.
  const QRectF ring = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  auto arc = [&](const QColor& color, double fraction) {
    // With round caps even an arc of no length could leave a dot, so zero draws nothing.
    if (fraction <= 0) return;
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at 90 * 16 puts the start at the top, and the negative span runs clockwise: a fraction of
    // 0.25 gives -1440, a quarter turn. The clamp keeps a fraction above 1 from going round again.
    painter.drawArc(ring, 90 * 16, -static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 360 * 16));
  };
  // The network arc takes the place of the grey track rather than lying on it; the stronger arc
  // drawn afterwards covers the part that is also acknowledged.
  if (networkFraction_) {
    QColor faint = colors::kAccent;
    faint.setAlphaF(0.32);
    arc(faint, *networkFraction_);
  } else {
    painter.setPen(QPen(QColor(0xE6, 0xEA, 0xF0), stroke));
    painter.drawEllipse(ring);
  }
  arc(colors::kAccent, fraction_);
  QFont font = textRoleFont(TextRole::titleLarge);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(colors::kAccent);
  painter.drawText(rect(), Qt::AlignCenter, percent_);
}

// ---- FileRowModel

FileRowModel::FileRowModel(QObject* parent) : QAbstractListModel(parent) {}

// Brings the rows up to date with one view model. A reset or a different row count rebuilds the
// list; otherwise only the carried rows are replaced and announced, which leaves the view's scroll
// position alone.
void FileRowModel::apply(const TaskDetailViewModel& model) {
  if (model.resetRows || model.fileCount != rows_.size()) {
    beginResetModel();
    // Every row exists at once but stays null until its content comes, since a new list may be
    // delivered over several models. The row count, and with it the scroll range, is therefore
    // right from the start.
    rows_.assign(model.fileCount, nullptr);
    for (const auto& [index, row] : model.changedRows) {
      if (index < rows_.size()) rows_[index] = row;
    }
    endResetModel();
    return;
  }
  // Rows that follow one another are told as one range: the rows of a large list arrive many at a time.
  std::size_t first = 0, last = 0;
  // Whether first and last hold a range that has not been announced yet; without it the initial 0
  // and 0 would pass for a change of row 0.
  bool open = false;
  // Announces the pending range, if there is one. Changed rows 4, 5, 6, 9 lead to two signals, 4
  // to 6 and 9 to 9, instead of four.
  auto tell = [&] {
    if (open) Q_EMIT dataChanged(this->index(static_cast<int>(first)), this->index(static_cast<int>(last)));
  };
  for (const auto& [index, row] : model.changedRows) {
    if (index >= rows_.size()) continue;
    rows_[index] = row;
    // Only a direct successor extends the range. Indices that arrive out of order are still
    // announced correctly, just in more pieces.
    if (open && index == last + 1) {
      last = index;
      continue;
    }
    tell();
    first = last = index;
    open = true;
  }
  // The loop announces a range only when the next one begins, so the last range is still pending
  // here.
  tell();
}

// A flat list: a valid parent is itself a row and has no children, so it must report zero.
int FileRowModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Returns null both for an index out of range and for a row whose content has not arrived; callers
// must handle it. The model keeps ownership, so the pointer should not be held beyond the next
// apply().
const FileRowView* FileRowModel::row(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
  return rows_[static_cast<std::size_t>(index)].get();
}

// Serves tooltips and accessibility; the delegate paints from row() directly and does not use
// these roles. The tooltip gives the full name because the painted one may be elided.
QVariant FileRowModel::data(const QModelIndex& index, int role) const {
  const FileRowView* view = row(index.row());
  if (!view) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return q(view->name) + QStringLiteral(" — ") + q(view->status);
    case Qt::ToolTipRole:
      return q(view->name);
    default:
      return {};
  }
}

// ---- FileRowDelegate

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // The height is the same for each row, which the list's uniform item sizes and the height
  // calculation in showModel() both rely on.
  return {option.rect.width(), kRowHeight};
}

void FileRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  // The unchecked cast requires the view to use a FileRowModel directly; putting a proxy model
  // between them would make it invalid.
  const auto* model = static_cast<const FileRowModel*>(index.model());
  const FileRowView* row = model->row(index.row());
  // A row that has not arrived yet stays blank until dataChanged repaints it. Returning before
  // save() keeps save and restore paired.
  if (!row) return;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect.adjusted(12, 7, -12, -7);
  if (option.state & QStyle::State_HasFocus) {
    painter->setPen(QPen(colors::kAccent, 1.5));
    painter->drawRoundedRect(QRectF(option.rect).adjusted(2, 2, -2, -2), 8, 8);
  }
  // The icon tile.
  const QRect tile(r.left(), r.top(), 42, 42);
  const QColor tileInk = row->video ? kViolet : colors::kAccent;
  QColor tileGround = row->video ? QColor(0xEE, 0xEA, 0xFA) : QColor(0xF0, 0xF2, 0xF5);
  painter->setPen(Qt::NoPen);
  painter->setBrush(tileGround);
  painter->drawRoundedRect(tile, 10, 10);
  painter->setBrush(tileInk);
  if (row->video) {
    QPolygonF play;
    play << QPointF(tile.left() + 16, tile.top() + 12) << QPointF(tile.left() + 30, tile.top() + 21)
         << QPointF(tile.left() + 16, tile.top() + 30);
    painter->drawPolygon(play);
  } else {
    painter->setPen(QPen(tileInk, 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(tile).adjusted(11, 12, -11, -12), 3, 3);
    QPolygonF hill;
    hill << QPointF(tile.left() + 13, tile.top() + 28) << QPointF(tile.left() + 19, tile.top() + 21)
         << QPointF(tile.left() + 29, tile.top() + 28);
    painter->drawPolyline(hill);
  }
  // The status text at the end, then the name and the bar between.
  const QColor tone = detailToneColor(row->tone);
  QFont statusFont = textRoleFont(TextRole::bodySmall);
  statusFont.setWeight(row->bold ? QFont::Bold : QFont::Medium);
  const QString status = q(row->status);
  // The status gets its measured width plus 4 pixels, but at most a third of the row, so that a
  // long translation cannot crowd out the name. In a row 600 wide the limit is 200, and longer
  // text is elided below.
  const int statusWidth = std::min(QFontMetrics(statusFont).horizontalAdvance(status) + 4, r.width() / 3);
  const int textLeft = tile.right() + 12;
  const int textRight = r.right() - statusWidth - 12;
  QFont nameFont = textRoleFont(TextRole::bodyMedium);
  nameFont.setBold(true);
  painter->setFont(nameFont);
  painter->setPen(colors::kDarkText);
  // In a very narrow list the status and gaps can use up the space, so the width is held at zero
  // instead of turning negative.
  const QRect nameRect(textLeft, r.top() + 2, std::max(0, textRight - textLeft), 20);
  painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(nameFont).elidedText(q(row->name), Qt::ElideRight, nameRect.width()));
  const QRectF track(textLeft, r.top() + 28, std::max(0, textRight - textLeft), 4);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(0xE6, 0xEA, 0xF0));
  painter->drawRoundedRect(track, 2, 2);
  painter->setBrush(tone);
  // The bar value is a share of the track: 0.5 on a track 300 wide fills 150 pixels. It is not
  // clamped here, so the row must carry a value from 0 to 1.
  painter->drawRoundedRect(QRectF(track.left(), track.top(), track.width() * row->bar, track.height()), 2, 2);
  painter->setFont(statusFont);
  painter->setPen(tone);
  painter->drawText(QRect(r.right() - statusWidth, r.top(), statusWidth, r.height()),
                    Qt::AlignRight | Qt::AlignVCenter,
                    QFontMetrics(statusFont).elidedText(status, Qt::ElideRight, statusWidth));
  painter->restore();
}

// ---- TaskDetailView

TaskDetailView::TaskDetailView(const DisplayContext& display, Actions actions, QWidget* parent)
    : QWidget(parent), display_(display), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("taskDetails"));
  // Looks up the display language once, while the page is built; the fixed texts are not
  // translated again when models arrive.
  auto tr = [this](std::string_view text) { return q(SourceTranslations::of(display_, text)); };
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 16, 24, 0);
  page->setSpacing(12);

  // The top bar.
  auto* top = new QHBoxLayout();
  back_ = new QToolButton(this);
  back_->setObjectName(QStringLiteral("pageBack"));
  back_->setIcon(appIcon(AppIcon::arrowBack, colors::kDarkText));
  back_->setToolTip(tr("Go back"));
  back_->setAccessibleName(back_->toolTip());
  back_->setShortcut(QKeySequence(Qt::Key_Escape));
  back_->setAutoRaise(true);
  connect(back_, &QToolButton::clicked, this, [this] {
    if (actions_.back) actions_.back();
  });
  auto* heading = plainLabel(this, TextRole::titleLarge);
  heading->setText(tr("Transfer details"));
  delete_ = new QToolButton(this);
  delete_->setObjectName(QStringLiteral("deleteTask"));
  delete_->setIcon(appIcon(AppIcon::deleteOutlined, colors::kDarkText));
  delete_->setToolTip(tr("Delete transfer"));
  delete_->setAccessibleName(delete_->toolTip());
  delete_->setAutoRaise(true);
  connect(delete_, &QToolButton::clicked, this, [this] {
    if (actions_.deleteTask) actions_.deleteTask();
  });
  top->addWidget(back_);
  top->addWidget(heading);
  top->addStretch(1);
  top->addWidget(delete_);
  page->addLayout(top);

  // Stands in for the whole scrolling body when the task is gone; showModel() shows exactly one of
  // the two. The top bar stays in either case, so the user can still go back.
  missing_ = plainLabel(this, TextRole::bodyLarge);
  missing_->setText(tr("This transfer no longer exists"));
  missing_->setAlignment(Qt::AlignCenter);
  missing_->hide();
  page->addWidget(missing_, 1);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("detailScroll"));
  // Lets the body follow the width of the viewport, so labels wrap and titles elide instead of
  // causing a horizontal scroll.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  body_ = new QWidget(scroll);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 24);
  column->setSpacing(12);

  // Header and summary.
  auto* header = new QHBoxLayout();
  title_ = new ElidedTextLabel(body_);
  title_->setObjectName(QStringLiteral("detailTitle"));
  applyTextRole(*title_, TextRole::headlineMedium);
  badge_ = new StatusBadge(body_);
  header->addWidget(title_, 1);
  header->addWidget(badge_);
  column->addLayout(header);
  summary_ = plainLabel(body_, TextRole::bodyMedium);
  summary_->setObjectName(QStringLiteral("detailSummary"));
  column->addWidget(summary_);

  // The pairing code.
  codeBox_ = new QWidget(body_);
  codeBox_->setObjectName(QStringLiteral("codeBox"));
  // A plain QWidget needs this attribute to paint its style sheet background reliably. The id
  // selector in the sheet keeps the box's look from spreading to the label inside.
  codeBox_->setAttribute(Qt::WA_StyledBackground);
  codeBox_->setStyleSheet(QStringLiteral("#codeBox{background:#EEF3FC;border-radius:12px;}"));
  auto* codeRow = new QHBoxLayout(codeBox_);
  code_ = plainLabel(codeBox_, TextRole::headlineMedium);
  code_->setObjectName(QStringLiteral("pairingCode"));
  QFont codeFont = code_->font();
  codeFont.setBold(true);
  codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  code_->setFont(codeFont);
  code_->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kAccent.name()));
  codeRow->addWidget(code_);
  codeRow->addStretch(1);
  column->addWidget(codeBox_);

  // The progress card.
  auto* card = new QWidget(body_);
  card->setObjectName(QStringLiteral("progressCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral("#progressCard{background:white;border-radius:16px;}"));
  auto* cardRow = new QHBoxLayout(card);
  cardRow->setContentsMargins(16, 16, 16, 16);
  cardRow->setSpacing(20);
  ring_ = new ProgressRing(card);
  cardRow->addWidget(ring_, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout();
  bytesLine_ = plainLabel(card, TextRole::titleLarge);
  rateLine_ = plainLabel(card, TextRole::bodyMedium);
  savedLine_ = plainLabel(card, TextRole::bodyMedium);
  networkLine_ = plainLabel(card, TextRole::bodySmall);
  verifiedLine_ = plainLabel(card, TextRole::bodySmall);
  verifiedLine_->setWordWrap(true);
  QFont verifiedFont = verifiedLine_->font();
  verifiedFont.setBold(true);
  verifiedLine_->setFont(verifiedFont);
  verifiedLine_->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kOnlineGreen.name()));
  for (QLabel* line : {bytesLine_, rateLine_, savedLine_, networkLine_, verifiedLine_})
    lines->addWidget(line);
  lines->addStretch(1);
  cardRow->addLayout(lines, 1);
  column->addWidget(card);

  // The boxes.
  folder_ = box(column, "saveFolder", Qt::white, colors::kDarkText);
  // Makes the folder path selectable, so that it can be copied.
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  identical_ = box(column, "identicalBox", QColor(0xE8, 0xF5, 0xEE), colors::kOnlineGreen);
  unavailable_ = box(column, "unavailableBox", QColor(0xFB, 0xF1, 0xE4), kAmber);
  error_ = box(column, "errorBox", QColor(0xFB, 0xEA, 0xEA), colors::kErrorRed);

  waitingCard_ = new QWidget(body_);
  waitingCard_->setObjectName(QStringLiteral("waitingCard"));
  waitingCard_->setAttribute(Qt::WA_StyledBackground);
  waitingCard_->setStyleSheet(QStringLiteral("#waitingCard{background:#EEF1F6;border-radius:12px;}"));
  auto* waitingRow = new QHBoxLayout(waitingCard_);
  auto* spinner = new QProgressBar(waitingCard_);
  // An empty range turns the progress bar into a busy indicator, as waiting has no measurable
  // progress.
  spinner->setRange(0, 0);
  spinner->setFixedSize(48, 6);
  spinner->setTextVisible(false);
  waiting_ = plainLabel(waitingCard_, TextRole::bodyMedium);
  waitingRow->addWidget(spinner);
  waitingRow->addWidget(waiting_, 1);
  column->addWidget(waitingCard_);
  waitingConnection_ = box(column, "waitingConnectionBox", QColor(0xEE, 0xF3, 0xFC), colors::kAccent);

  // The actions.
  auto* buttons = new QHBoxLayout();
  // The texts of pause and cancel are fixed here, and the model's texts for them only decide
  // visibility. The continue button is created without text because its wording changes with the
  // model.
  pause_ = new QPushButton(tr("Pause"), body_);
  pause_->setObjectName(QStringLiteral("pauseTask"));
  continue_ = new QPushButton(body_);
  continue_->setObjectName(QStringLiteral("continueTask"));
  continue_->setDefault(true);
  continue_->setProperty("variant", QStringLiteral("filled"));
  cancel_ = new QPushButton(tr("Cancel transfer"), body_);
  cancel_->setObjectName(QStringLiteral("cancelTask"));
  cancel_->setFlat(true);
  cancel_->setStyleSheet(QStringLiteral("color:%1;").arg(colors::kErrorRed.name()));
  connect(pause_, &QPushButton::clicked, this, [this] {
    if (actions_.pause) actions_.pause();
  });
  connect(continue_, &QPushButton::clicked, this, [this] {
    if (actions_.continueTask) actions_.continueTask();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (actions_.cancel) actions_.cancel();
  });
  buttons->addWidget(pause_);
  buttons->addWidget(continue_);
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  column->addLayout(buttons);

  // The files.
  auto* filesHeading = plainLabel(body_, TextRole::titleMedium);
  filesHeading->setText(tr("Files"));
  column->addWidget(filesHeading);
  files_ = new QListView(body_);
  files_->setObjectName(QStringLiteral("fileList"));
  fileModel_ = new FileRowModel(files_);
  files_->setModel(fileModel_);
  // A view does not take ownership of its delegate, so the list is made its parent to have it
  // destroyed with the list.
  files_->setItemDelegate(new FileRowDelegate(files_));
  // Lets the view measure a single row and reuse the size, which keeps layout cheap for tasks with
  // very many files.
  files_->setUniformItemSizes(true);
  files_->setLayoutMode(QListView::SinglePass);
  files_->setSelectionMode(QAbstractItemView::NoSelection);
  files_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  files_->setStyleSheet(QStringLiteral("QListView{background:white;border-radius:16px;border:none;}"));
  // The list keeps a bounded height and scrolls by itself inside the scrolling page. Growing it to
  // fit all rows would lose the benefit of painting only the visible ones.
  files_->setFixedHeight(kListMinHeight);
  column->addWidget(files_);
  column->addStretch(1);

  scroll->setWidget(body_);
  page->addWidget(scroll, 1);
  // Parts that depend on the task start hidden, so that the page does not flash empty boxes or
  // unusable buttons before the first model arrives. showModel() reveals those that apply.
  for (QWidget* widget :
       {static_cast<QWidget*>(codeBox_), static_cast<QWidget*>(savedLine_),
        static_cast<QWidget*>(networkLine_), static_cast<QWidget*>(folder_),
        static_cast<QWidget*>(identical_), static_cast<QWidget*>(unavailable_), static_cast<QWidget*>(error_),
        waitingCard_, static_cast<QWidget*>(waitingConnection_), static_cast<QWidget*>(pause_),
        static_cast<QWidget*>(continue_), static_cast<QWidget*>(cancel_)}) {
    widget->hide();
  }
}

// Creates one of the coloured text boxes and appends it to the column, so the order of calls is
// the order on the page. It parents the label to body_, which must exist by then.
QLabel* TaskDetailView::box(QVBoxLayout* column, const char* name, const QColor& ground, const QColor& text) {
  auto* label = plainLabel(body_, TextRole::bodyMedium);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setStyleSheet(boxStyle(ground) + QStringLiteral("color:%1;").arg(text.name()));
  column->addWidget(label);
  return label;
}

void TaskDetailView::showModels(const std::vector<std::shared_ptr<const TaskDetailViewModel>>& models) {
  if (models.empty()) return;
  // The rows of every model, in order; the rest of the page only as the newest model has it.
  for (std::size_t i = 0; i + 1 < models.size(); ++i) {
    if (models[i]) fileModel_->apply(*models[i]);
  }
  showModel(models.back());
}

void TaskDetailView::showModel(const std::shared_ptr<const TaskDetailViewModel>& model) {
  if (!model) return;
  const TaskDetailViewModel& m = *model;
  setShown(missing_, !m.exists);
  // Found by the object name given in the constructor, so the two strings must stay equal.
  setShown(findChild<QScrollArea*>(QStringLiteral("detailScroll")), m.exists);
  // Done before the check for a missing task, so that the rows follow that model too: with a file
  // count of 0 the list is emptied.
  fileModel_->apply(m);
  if (!m.exists) return;
  title_->setFullText(q(m.title));
  badge_->setStatus(m.status, q(m.statusLabel));
  summary_->setText(q(m.summary));
  code_->setText(q(m.pairingCode));
  setShown(codeBox_, !m.pairingCode.empty());
  ring_->setProgress(m.fraction, m.networkFraction, q(m.percent));
  bytesLine_->setText(q(m.bytesLine));
  rateLine_->setText(q(m.rateLine));
  savedLine_->setText(q(m.savedLine));
  setShown(savedLine_, !m.savedLine.empty());
  networkLine_->setText(q(m.networkLine));
  setShown(networkLine_, !m.networkLine.empty());
  verifiedLine_->setText(q(m.verifiedLine));
  auto fill = [](QLabel* label, const std::string& text) {
    label->setText(q(text));
    setShown(label, !text.empty());
  };
  fill(folder_, m.saveDirectory);
  fill(identical_, m.identicalText);
  fill(unavailable_, m.unavailableText);
  fill(error_, m.errorText);
  waiting_->setText(q(m.waitingMessage.value_or(std::string())));
  // Visibility follows the presence of the message, not its content: an empty message that is set
  // still shows the card with its busy indicator.
  setShown(waitingCard_, m.waitingMessage.has_value());
  fill(waitingConnection_, m.waitingConnectionText);
  setShown(pause_, !m.pauseText.empty());
  continue_->setText(q(m.continueText));
  setShown(continue_, !m.continueText.empty());
  setShown(cancel_, !m.cancelText.empty());
  const int rows = static_cast<int>(m.fileCount);
  // Fits a short list exactly, with 16 pixels to spare, and leaves a long one to scroll within the
  // maximum. An empty list still takes the minimum height.
  files_->setFixedHeight(std::clamp(rows * FileRowDelegate::kRowHeight + 16, kListMinHeight, kListMaxHeight));
}

// ---- The pages on the core loop

namespace {

// Publishes the view models of one page from the core loop. A view model carries only the rows that changed
// since the one before, so none may be skipped: the models waiting for the GUI thread are all shown, in
// order, except those that a later reset of the rows makes moot. One queued call serves every model waiting.
std::function<void(std::shared_ptr<const TaskDetailViewModel>)> detailModelPublisher(TaskDetailView* view) {
  // Shared by the publisher on the core loop and the queued call on the GUI thread, with the mutex
  // guarding both members. The flag is true from the moment a call is requested until that call
  // has taken the waiting models.
  struct Slot {
    std::mutex mutex;
    std::vector<std::shared_ptr<const TaskDetailViewModel>> waiting;
    bool queued = false;
  };
  auto slot = std::make_shared<Slot>();
  QPointer<TaskDetailView> target(view);
  return [target, slot](std::shared_ptr<const TaskDetailViewModel> model) {
    if (!model) return;
    {
      std::lock_guard lock(slot->mutex);
      // With changes A and B waiting, a reset R followed by a change C leaves R and C: R rebuilds
      // the list, so applying A and B first would be wasted work.
      if (model->resetRows) slot->waiting.clear();
      slot->waiting.push_back(std::move(model));
      // A call already on its way will pick this model up too, so a busy GUI thread gets one call
      // with several models instead of a growing queue of events.
      if (slot->queued) return;
      slot->queued = true;
    }
    TaskDetailView* receiver = target.data();
    if (receiver == nullptr) return;
    QMetaObject::invokeMethod(
        receiver,
        [target, slot] {
          // Takes the models under the lock but shows them after releasing it, so slow widget work
          // never holds up the core loop. Clearing the flag under the same lock matters: a model
          // added afterwards requests a new call, whereas one added before is in this batch.
          std::vector<std::shared_ptr<const TaskDetailViewModel>> models;
          {
            std::lock_guard lock(slot->mutex);
            models.swap(slot->waiting);
            slot->queued = false;
          }
          if (!target.isNull()) target->showModels(models);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace

// Allows the buttons to be wired before the presenter exists and to remain after it is gone.
// Callbacks share the holder and test the pointer when they run.
struct TaskDetailPages::Holder {
  std::unique_ptr<TaskDetailPresenter> presenter;
};

TaskDetailPages::TaskDetailPages(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                                 TaskDetailServices services)
    : core_(std::move(core)), clock_(clock), display_(std::move(display)), services_(std::move(services)) {}

TaskDetailPages::~TaskDetailPages() = default;

// Ends the presenters of all open pages while their widgets may live on; later clicks find an
// empty holder and do nothing. Presenters are otherwise created, used and destroyed in work posted
// to the core loop, so this belongs on that loop too.
void TaskDetailPages::dispose() {
  disposed_ = true;
  for (auto& weak : holders_) {
    // A page that has already gone leaves an expired entry, which is passed over.
    if (auto holder = weak.lock()) holder->presenter.reset();
  }
  holders_.clear();
}

// Builds the widget at once on the calling GUI thread and leaves the presenter to be created on
// the core loop. The page is therefore returned before it has any content, and its first model
// arrives through the queued publisher.
QWidget* TaskDetailPages::make(const std::string& taskId, QWidget* parent, std::function<void()> back) {
  auto holder = std::make_shared<Holder>();
  auto core = core_;
  using Operation = boost::asio::awaitable<void> (TaskDetailPresenter::*)();
  // Turns a presenter operation into a click handler. The click itself only posts; the presenter
  // is looked up on the core loop, where it is also created and destroyed, so the GUI thread never
  // touches it.
  auto run = [core, holder](Operation operation, const char* what) {
    return [core, holder, operation, what] {
      boost::asio::post(core, [core, holder, operation, what] {
        if (holder->presenter) spawnLogged(core, ((*holder->presenter).*operation)(), what);
      });
    };
  };
  auto* view =
      new TaskDetailView(display_,
                         {.back = back,
                          .deleteTask = run(&TaskDetailPresenter::deleteTask, "Deleting a transfer"),
                          .pause = run(&TaskDetailPresenter::pause, "Pausing a transfer"),
                          .continueTask = run(&TaskDetailPresenter::continueTask, "Continuing a transfer"),
                          .cancel = run(&TaskDetailPresenter::cancel, "Canceling a transfer")},
                         parent);
  QPointer<TaskDetailView> page = view;
  auto publish = detailModelPublisher(view);
  // Lets the presenter leave the page from the core loop: the queued call moves to the GUI thread
  // and checks the page again there, since the user may have closed it in the meantime.
  auto close = [page, back] {
    if (!page) return;
    QMetaObject::invokeMethod(
        page.data(),
        [page, back] {
          if (page && back) back();
        },
        Qt::QueuedConnection);
  };
  boost::asio::post(core, [this, holder, taskId, publish, close] {
    // If disposal ran before this work, no presenter is made, and the holder stays empty for the
    // callbacks.
    if (disposed_) return;
    holder->presenter =
        std::make_unique<TaskDetailPresenter>(clock_, display_, services_, taskId, publish, close);
    // The list is only for dispose() to find the presenters and does not keep them alive; the
    // callbacks of the page hold the owning references.
    holders_.push_back(holder);
    // Shows the present state straight away instead of waiting for a service to report a change.
    publish(holder->presenter->build());
  });
  // The presenter must end on the core loop, although the widget is destroyed on the GUI thread.
  // The captured holder keeps it alive until the posted work runs, and the reset then ends it even
  // if other callbacks still share the holder.
  QObject::connect(view, &QObject::destroyed,
                   [core, holder] { boost::asio::post(core, [holder] { holder->presenter.reset(); }); });
  return view;
}

}  // namespace marrobel::screens
