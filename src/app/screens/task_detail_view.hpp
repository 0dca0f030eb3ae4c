#pragma once

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/l10n/locale.hpp"
#include "app/screens/task_detail_state.hpp"

class QLabel;
class QListView;
class QPushButton;
class QToolButton;
class QVBoxLayout;

#include "app/screens/imports.hpp"

namespace marrobel::screens {

class ElidedTextLabel;
class StatusBadge;

// The progress ring of the details page: the shown fraction with the percent in its centre and, when more
// arrived over the network than is shown, a fainter ring of the network fraction behind it.
class ProgressRing : public QWidget {
 public:
  static constexpr int kDiameter = 98;
  explicit ProgressRing(QWidget* parent = nullptr);
  void setProgress(double fraction, std::optional<double> networkFraction, const QString& percent);
  double fraction() const { return fraction_; }
  std::optional<double> networkFraction() const { return networkFraction_; }
  QString percent() const { return percent_; }
  QSize sizeHint() const override { return {kDiameter, kDiameter}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fraction_ = 0;
  std::optional<double> networkFraction_;
  QString percent_;
};

// The file rows of a task: a list model that changes row by row as view models arrive.
class FileRowModel : public QAbstractListModel {
 public:
  static constexpr int kRowRole = Qt::UserRole + 1;
  explicit FileRowModel(QObject* parent = nullptr);
  void apply(const TaskDetailViewModel& model);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  const FileRowView* row(int index) const;

 private:
  std::vector<std::shared_ptr<const FileRowView>> rows_;
};

// Draws one file row: the icon tile, the name, a thin bar and the status text.
class FileRowDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kRowHeight = 56;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

QColor detailToneColor(DetailTone tone);

// The details page of one task: a top bar with the way back and the delete icon, and the scrolling body
// drawn from view models. It never reads a service; its buttons call the actions.
class TaskDetailView : public QWidget {
 public:
  struct Actions {
    std::function<void()> back;
    std::function<void()> deleteTask;
    std::function<void()> pause;
    std::function<void()> continueTask;
    std::function<void()> cancel;
  };
  static constexpr int kListMinHeight = 73;
  static constexpr int kListMaxHeight = 560;

  TaskDetailView(const DisplayContext& display, Actions actions, QWidget* parent = nullptr);
  void showModel(const std::shared_ptr<const TaskDetailViewModel>& model);
  // Several models that arrived together, oldest first: the rows of each, then the page of the newest.
  void showModels(const std::vector<std::shared_ptr<const TaskDetailViewModel>>& models);

  // For tests.
  QWidget* body() const { return body_; }
  QLabel* missing() const { return missing_; }
  StatusBadge* badge() const { return badge_; }
  QLabel* summary() const { return summary_; }
  QLabel* code() const { return code_; }
  ProgressRing* ring() const { return ring_; }
  QLabel* bytesLine() const { return bytesLine_; }
  QLabel* rateLine() const { return rateLine_; }
  QLabel* savedLine() const { return savedLine_; }
  QLabel* networkLine() const { return networkLine_; }
  QLabel* folder() const { return folder_; }
  QLabel* identical() const { return identical_; }
  QLabel* unavailable() const { return unavailable_; }
  QLabel* error() const { return error_; }
  QLabel* waiting() const { return waiting_; }
  QLabel* waitingConnection() const { return waitingConnection_; }
  QPushButton* pauseButton() const { return pause_; }
  QPushButton* continueButton() const { return continue_; }
  QPushButton* cancelButton() const { return cancel_; }
  QToolButton* backButton() const { return back_; }
  QToolButton* deleteButton() const { return delete_; }
  QListView* files() const { return files_; }
  FileRowModel* fileModel() const { return fileModel_; }

 private:
  QLabel* box(QVBoxLayout* column, const char* name, const QColor& ground, const QColor& text);

  DisplayContext display_;
  Actions actions_;
  QToolButton* back_;
  QToolButton* delete_;
  QLabel* missing_;
  QWidget* body_;
  ElidedTextLabel* title_;
  StatusBadge* badge_;
  QLabel* summary_;
  QWidget* codeBox_;
  QLabel* code_;
  ProgressRing* ring_;
  QLabel* bytesLine_;
  QLabel* rateLine_;
  QLabel* savedLine_;
  QLabel* networkLine_;
  QLabel* verifiedLine_;
  QLabel* folder_;
  QLabel* identical_;
  QLabel* unavailable_;
  QLabel* error_;
  QWidget* waitingCard_;
  QLabel* waiting_;
  QLabel* waitingConnection_;
  QPushButton* pause_;
  QPushButton* continue_;
  QPushButton* cancel_;
  QListView* files_;
  FileRowModel* fileModel_;
};

// Builds details pages with their state on the core loop: each page's state is made there, its view models
// cross to the page, the page's buttons run the actions there, and the state goes when the page goes.
class TaskDetailPages {
 public:
  TaskDetailPages(boost::asio::any_io_executor core, Clock& clock, DisplayContext display,
                  TaskDetailServices services);
  ~TaskDetailPages();
  TaskDetailPages(const TaskDetailPages&) = delete;
  TaskDetailPages& operator=(const TaskDetailPages&) = delete;

  // On the GUI thread. `back` goes back from the page, and also closes it after a deletion.
  QWidget* make(const std::string& taskId, QWidget* parent, std::function<void()> back);
  // On the core loop, before the services go: ends the state of every page; pages made later stay empty.
  void dispose();

 private:
  struct Holder;
  boost::asio::any_io_executor core_;
  Clock& clock_;
  DisplayContext display_;
  TaskDetailServices services_;
  // Touched on the core loop only.
  std::vector<std::weak_ptr<Holder>> holders_;
  bool disposed_ = false;
};

}  // namespace marrobel::screens
