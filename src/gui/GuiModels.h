#pragma once
// Item models over TGuiState for the window's session list, participant grid
// and directory list. They hold no data of their own: every read goes to the
// state, and they reset when the state reports a change. QtCore only; the
// widgets pick colours and icons from the roles below.

#include "gui/GuiState.h"

#include <QAbstractListModel>
#include <QAbstractTableModel>

namespace orvanet::gui {

enum tGuiRole {
  // Participant grid: true for the cells of an active participant's row.
  ActiveRole = Qt::UserRole + 1,
  // Directory: true for a manual entry.
  ManualRole,
};

// The sessions with their check marks. Setting a check mark asks the state
// (SessionControl) and leaves the mark as reported.
class TSessionListModel : public QAbstractListModel {
  Q_OBJECT
public:
  explicit TSessionListModel(TGuiState& state, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
  TGuiState& fState;
};

// The selected session's participants: columns name, latency, marker (" "
// for an active participant); one blank row when there is none.
class TParticipantModel : public QAbstractTableModel {
  Q_OBJECT
public:
  explicit TParticipantModel(TGuiState& state, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Column 1's header follows the language; call after a language change.
  void RefreshHeader();

private:
  TGuiState& fState;
};

// The directory as shown: display text, tooltip, manual flag.
class TDirectoryModel : public QAbstractListModel {
  Q_OBJECT
public:
  explicit TDirectoryModel(TGuiState& state, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

private:
  TGuiState& fState;
};

} // namespace orvanet::gui
