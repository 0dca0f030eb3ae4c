/*
 * Builds a scrolling page of transfer cards under three filter buttons, and updates it in place
 * when a new list arrives. Clicks go out through the callbacks in actions_; the filter and the
 * list to show come in through showTasks(), which does no filtering of its own. byId_ finds the
 * card of a task again, and order_ holds the cards from top to bottom, so both are replaced
 * together at the end of an update. The card panel and the empty panel share one column, and
 * order_ decides which of them is visible.
 */
#include "app/screens/transfers_view.hpp"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/l10n/source_translations.hpp"
#include "app/screens/task_card.hpp"
#include "app/widgets/app_theme.hpp"
#include "app/widgets/icons.hpp"

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

// Plain text format keeps characters such as < and & literal, so a translated text is not read as
// markup.
QLabel* roleLabel(QWidget* parent, const QString& text, TextRole role, const char* name) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  applyTextRole(*label, role);
  return label;
}

}  // namespace

TransfersView::TransfersView(const DisplayContext& display, Actions actions, QWidget* parent)
    : QWidget(parent), display_(display), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("transfersView"));
  // Looks a text up by its English source string, using display_, which the initialiser list has
  // already set. The results are put into the widgets once; showTasks() does not translate them
  // again.
  auto tr = [this](std::string_view text) {
    return QString::fromStdString(SourceTranslations::of(display_, text));
  };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("page"));
  scroll->setWidget(page);
  auto* centring = new QHBoxLayout(page);
  centring->setContentsMargins(32, 28, 32, 28);
  auto* body = new QWidget(page);
  // Past this width the body stops growing and stays centred. On a page 1464 wide, the side
  // margins leave 1400, the body takes 1080 and 160 stays free on each side.
  body->setMaximumWidth(1080);
  centring->addWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  column->addWidget(roleLabel(body, tr("Transfers"), TextRole::headlineLarge, "transfersTitle"));
  column->addSpacing(6);
  column->addWidget(roleLabel(body, tr("Sent and received transfers are recorded here automatically."),
                              TextRole::bodyMedium, "transfersLine"));
  column->addSpacing(20);

  auto* segmentRow = new QHBoxLayout();
  segmentRow->setSpacing(0);
  segments_ = new QButtonGroup(this);
  segments_->setExclusive(true);
  const std::pair<TaskFilter, const char*> entries[] = {
      {TaskFilter::all, "All"}, {TaskFilter::outgoing, "Send"}, {TaskFilter::incoming, "Receive"}};
  int position = 0;
  for (const auto& [filter, label] : entries) {
    auto* button = new QPushButton(tr(label), body);
    button->setObjectName(QStringLiteral("segment%1").arg(position));
    button->setCheckable(true);
    // The three buttons look like one bar: position 0 rounds its left corners, position 2 its
    // right ones, and position 1 stays square. Adding an entry means changing the 2 here as well.
    const char* corners = position == 0   ? "border-top-left-radius: 10px; border-bottom-left-radius: 10px;"
                          : position == 2 ? "border-top-right-radius: 10px; border-bottom-right-radius: 10px;"
                                          : "";
    button->setStyleSheet(QStringLiteral("QPushButton { border-radius: 0; %1 min-width: 72px; }"
                                         "QPushButton:checked { background: #E6EEFB; color: %2; }")
                              .arg(QString::fromLatin1(corners), colors::kAccent.name()));
    // The button id is the numeric value of its filter, which lets the click handler, showTasks()
    // and segment() convert between the two with a plain cast.
    segments_->addButton(button, static_cast<int>(filter));
    segmentRow->addWidget(button);
    ++position;
  }
  segments_->button(static_cast<int>(TaskFilter::all))->setChecked(true);
  connect(segments_, &QButtonGroup::idClicked, this, [this](int id) {
    if (actions_.selectFilter) actions_.selectFilter(static_cast<TaskFilter>(id));
  });
  segmentRow->addStretch(1);
  column->addLayout(segmentRow);
  column->addSpacing(16);

  panel_ = new QFrame(body);
  panel_->setObjectName(QStringLiteral("taskPanel"));
  panel_->setProperty("card", true);
  list_ = new QVBoxLayout(panel_);
  list_->setContentsMargins(8, 8, 8, 8);
  list_->setSpacing(2);
  column->addWidget(panel_);

  empty_ = new QFrame(body);
  empty_->setObjectName(QStringLiteral("emptyTransfers"));
  empty_->setProperty("card", true);
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(24, 40, 24, 40);
  emptyColumn->setSpacing(8);
  auto* emptyIcon = new QLabel(empty_);
  emptyIcon->setPixmap(iconPixmap(AppIcon::swapVert, colors::kMutedGrey, 40, devicePixelRatioF()));
  emptyIcon->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyIcon);
  auto* emptyTitle = roleLabel(empty_, tr("No transfers yet"), TextRole::titleMedium, "emptyTitle");
  emptyTitle->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyTitle);
  auto* emptyText = roleLabel(empty_, tr("Choose files and a destination and the transfer will appear here."),
                              TextRole::bodyMedium, "emptyText");
  emptyText->setAlignment(Qt::AlignCenter);
  emptyColumn->addWidget(emptyText);
  column->addWidget(empty_);
  column->addStretch(1);
  // Until the first showTasks() the view looks as it does for an empty list.
  panel_->hide();
}

// Matches the new list against the existing cards by task id, reusing, creating and dropping
// widgets as needed. The pointers in `cards` must not be null, and a task id should occur once per
// call.
void TransfersView::showTasks(TaskFilter filter,
                              const std::vector<std::shared_ptr<const TaskCardView>>& cards) {
  // setChecked() does not emit idClicked, so following the given filter does not call selectFilter
  // again.
  if (auto* button = segments_->button(static_cast<int>(filter)); button && !button->isChecked()) {
    button->setChecked(true);
  }
  lastRedraws_ = 0;
  std::map<std::string, TaskCard*> next;
  std::vector<TaskCard*> order;
  order.reserve(cards.size());
  for (const auto& card : cards) {
    TaskCard* widget = nullptr;
    // A card that is found moves out of byId_. What is left there after the loop belongs to tasks
    // that are no longer listed.
    if (auto found = byId_.find(card->taskId); found != byId_.end()) {
      widget = found->second;
      byId_.erase(found);
    } else {
      widget = new TaskCard(
          display_,
          [this](const std::string& id) {
            if (actions_.open) actions_.open(id);
          },
          [this](const std::string& id) {
            if (actions_.remove) actions_.remove(id);
          },
          panel_);
    }
    // This compares pointers, not contents: the same view model object is skipped, while a new
    // object is drawn even if its texts are equal.
    if (widget->card() != card) {
      widget->showCard(card);
      ++lastRedraws_;
    }
    next.emplace(card->taskId, widget);
    order.push_back(widget);
  }
  // Cards of tasks that left the list.
  for (auto& [id, widget] : byId_) {
    // deleteLater() waits for the event loop, so the widget is taken out of the layout and hidden
    // first to make it vanish at once.
    list_->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
  }
  // The layout is rebuilt only when the order changed.
  if (order != order_ || !byId_.empty()) {
    // addWidget() appends, so all the cards are taken out before they are added again in the new
    // order. With A, B shown and B, C, A wanted, the layout is emptied and then filled as B, C, A.
    for (TaskCard* widget : order) list_->removeWidget(widget);
    for (TaskCard* widget : order) list_->addWidget(widget);
    // Tab goes from the last filter button to the first card, then its menu button, then the next
    // card. New or moved cards would otherwise be reached in the order of their creation.
    QWidget* previous = segments_->button(static_cast<int>(TaskFilter::incoming));
    for (TaskCard* widget : order) {
      setTabOrder(previous, widget);
      setTabOrder(widget, widget->menuButton());
      previous = widget->menuButton();
    }
  }
  byId_ = std::move(next);
  order_ = std::move(order);
  panel_->setVisible(!order_.empty());
  empty_->setVisible(order_.empty());
}

std::vector<TaskCard*> TransfersView::cards() const {
  return order_;
}

QAbstractButton* TransfersView::segment(TaskFilter filter) const {
  return segments_->button(static_cast<int>(filter));
}

}  // namespace marrobel::screens
