/*
 * Three Qt item models read TGuiState and keep no data of their own: a session list with one check
 * mark per session, a three-column participant table and a directory list. Each model resets when
 * the state signals that its whole list changed. The session list also refreshes a single row's
 * mark on sessionChecked. Checking a session sends a request to the state rather than storing a
 * value.
 */
#include "gui/GuiModels.h"

#include "common/Language.h"

namespace orvanet::gui {

TSessionListModel::TSessionListModel(TGuiState& state, QObject* parent)
    : QAbstractListModel(parent), fState(state) {
  connect(&state, &TGuiState::sessionListChanged, this, [this] {
    beginResetModel();
    endResetModel();
  });
  connect(&state, &TGuiState::sessionChecked, this, [this](int row, bool) {
    // The row from the signal is checked against the current list, so an out-of-range row such as
    // -1 emits nothing.
    if (row >= 0 && row < rowCount())
      emit dataChanged(index(row), index(row), {Qt::CheckStateRole});
  });
}

int TSessionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fState.Sessions().size());
}

QVariant TSessionListModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  const auto& s = fState.Sessions()[index.row()];
  if (role == Qt::DisplayRole || role == Qt::EditRole) return s.LocalName;
  // The mark mirrors the session's Enabled value as the state holds it.
  if (role == Qt::CheckStateRole) return s.Enabled ? Qt::Checked : Qt::Unchecked;
  return {};
}

bool TSessionListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole ||
      !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return false;
  // The toggled row becomes the selected session first, and only then is the state asked to enable
  // or disable it.
  if (fState.SelectedSession() != index.row()) fState.SelectSession(index.row());
  fState.SessionControl(index.row(), value.toInt() == Qt::Checked);
  // The mark shows the reported state until the service answers.
  emit dataChanged(index, index, {Qt::CheckStateRole});
  // Returning false tells the view that the model stored nothing.
  return false;
}

Qt::ItemFlags TSessionListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // Rows are checkable and selectable but not editable, so the name cannot be typed over.
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

TParticipantModel::TParticipantModel(TGuiState& state, QObject* parent)
    : QAbstractTableModel(parent), fState(state) {
  connect(&state, &TGuiState::participantsChanged, this, [this] {
    beginResetModel();
    endResetModel();
  });
}

int TParticipantModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : fState.ParticipantRowCount();
}

int TParticipantModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 3;
}

QVariant TParticipantModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  // The row may have no participant: then ActiveRole gives false and DisplayRole an empty text in
  // every column.
  const tdata* p = fState.ParticipantAt(index.row());
  if (role == ActiveRole) return p && p->IsActive;
  if (role != Qt::DisplayRole || !p)
    return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
  switch (index.column()) {
  case 0:
    return ParticipantNameText(*p);
  case 1:
    return ParticipantLatencyText(*p);
  default:
    // The third column shows a single space for an active participant and an empty text otherwise.
    return p->IsActive ? QStringLiteral(" ") : QString();
  }
}

QVariant TParticipantModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 0) return QStringLiteral("Name");
  if (section == 1) return QString::fromUtf8(Lang("Latenz", "Latency"));
  return QString();
}

// Asks views to fetch all three header titles again, so the latency title that Lang chooses is
// read anew.
void TParticipantModel::RefreshHeader() {
  emit headerDataChanged(Qt::Horizontal, 0, 2);
}

TDirectoryModel::TDirectoryModel(TGuiState& state, QObject* parent)
    : QAbstractListModel(parent), fState(state) {
  connect(&state, &TGuiState::directoryChanged, this, [this] {
    beginResetModel();
    endResetModel();
  });
}

int TDirectoryModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(fState.DirectoryRows().size());
}

QVariant TDirectoryModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
    return {};
  // Each display row points through its Entry index into the directory. The row's own Text is
  // shown, while the entry supplies the tooltip and the ManualRole flag.
  const auto& row = fState.DirectoryRows()[index.row()];
  const auto& entry = fState.Directory()[row.Entry];
  switch (role) {
  case Qt::DisplayRole:
    return row.Text;
  case Qt::ToolTipRole:
    return QString::fromStdString(entry.Hint);
  case ManualRole:
    return entry.isManual;
  default:
    return {};
  }
}

} // namespace orvanet::gui
