#include "app/screens/home_screen.hpp"

#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/screens/imports.hpp"

namespace marrobel::screens {
namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

}  // namespace

HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  header_ = new QLabel(this);
  header_->setObjectName(QStringLiteral("deviceHeader"));
  QFont font = header_->font();
  font.setPointSizeF(font.pointSizeF() * 1.3);
  font.setBold(true);
  header_->setFont(font);
  table_ = new QTableWidget(0, 4, this);
  table_->setObjectName(QStringLiteral("taskTable"));
  table_->horizontalHeader()->setVisible(false);
  table_->verticalHeader()->setVisible(false);
  table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setShowGrid(false);
  layout->addWidget(header_);
  layout->addWidget(table_, 1);
}

void HomeScreen::showModel(const std::shared_ptr<const HomeViewModel>& model) {
  header_->setText(text(model->deviceName) + QStringLiteral(" · ") + text(model->networkStatus));
  table_->setRowCount(static_cast<int>(model->tasks.size()));
  int row = 0;
  for (const auto& task : model->tasks) {
    const std::string* cells[] = {&task.title, &task.status, &task.size, &task.time};
    for (int column = 0; column < 4; ++column) {
      auto* item = table_->item(row, column);
      if (item == nullptr) {
        item = new QTableWidgetItem();
        table_->setItem(row, column, item);
      }
      item->setText(text(*cells[column]));
    }
    ++row;
  }
}

int HomeScreen::taskRowCount() const {
  return table_->rowCount();
}

}  // namespace marrobel::screens
