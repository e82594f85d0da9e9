#pragma once

#include "Vono_Host/App/PermissionService.h"

#include <QString>

class QLabel;
class QWidget;

namespace vono::ui {

class PermissionRow;

// What each permission takes on this desktop, and what the windows say where the desktop has no
// settings panel to open for it. Shared by the popover, onboarding and Settings.
namespace permission_help {

using Pane = PermissionService::Pane;

// One line under each permission row: what the host uses for it here.
QString need(Pane pane);
// What to install or enable, shown when there is no panel to open.
QString noPanel(Pane pane);

// Where that advice shows: an orange caption that wraps, hidden until it has something to say.
QLabel *adviceLabel(QWidget *parent);
// After a button of `row` tried to open the pane's panel: the explanation when none opened.
void showOutcome(PermissionRow *row, Pane pane, bool opened);
// A settings button: opens the desktop's panel, or explains on `row`.
void openSettings(PermissionService &service, Pane pane, PermissionRow *row);

} // namespace permission_help

} // namespace vono::ui
