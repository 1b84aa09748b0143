#pragma once

// What the SIP page tests share: forms answered by script instead of a modal loop, rows picked by
// name, and everything the page shows gathered into one list of texts.

#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "desktop/ui/dialog_runner.hpp"
#include "desktop/ui/sip_dialogs.hpp"
#include "tests/desktop/ui/widget_support.hpp"

namespace quorvel::testing {

// Each form the page opens takes the next step; a form nobody expected fails the test.
class ScriptedDialogs {
public:
    using Step = std::function<bool(QDialog&)>;

    ScriptedDialogs() {
        previous_ = desktop::install_dialog_runner([this](QDialog& dialog) {
            opened.push_back(dialog.windowTitle());
            if (steps_.empty()) {
                ADD_FAILURE() << "unexpected form " << dialog.windowTitle().toStdString();
                return false;
            }
            Step step = std::move(steps_.front());
            steps_.pop_front();
            return step(dialog);
        });
    }
    ~ScriptedDialogs() { desktop::install_dialog_runner(previous_); }

    // Fills the form of type D and presses Save; the form's own answer decides.
    template <typename D>
    void save(std::function<void(D&)> fill) {
        steps_.push_back([fill = std::move(fill)](QDialog& dialog) {
            auto* form = dynamic_cast<D*>(&dialog);
            if (!form) {
                ADD_FAILURE() << "another form opened: " << dialog.windowTitle().toStdString();
                return false;
            }
            fill(*form);
            QTest::mouseClick(form->save_button(), Qt::LeftButton);
            return form->result() == QDialog::Accepted;
        });
    }
    void cancel() {
        steps_.push_back([](QDialog& dialog) {
            auto* form = dynamic_cast<desktop::SipFormDialog*>(&dialog);
            if (form) QTest::mouseClick(form->cancel_button(), Qt::LeftButton);
            return dialog.result() == QDialog::Accepted;
        });
    }
    bool done() const { return steps_.empty(); }

    std::vector<QString> opened;

private:
    std::deque<Step> steps_;
    desktop::DialogRunner previous_;
};

inline QStringList row_texts(const QTableWidget* table, int row) {
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column) texts << table->item(row, column)->text();
    return texts;
}

inline QStringList column_texts(const QTableWidget* table, int column = 0) {
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) texts << table->item(row, column)->text();
    return texts;
}

inline int row_named(const QTableWidget* table, const QString& name) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0)->text() == name) return row;
    }
    return -1;
}

// Picks a row the way a click does, so the page hears of it.
inline void pick(QTableWidget* table, const QString& name) {
    const int row = row_named(table, name);
    ASSERT_GE(row, 0) << name.toStdString();
    table->selectRow(row);
}

inline QString current_name(const QTableWidget* table) {
    const int row = table->currentRow();
    return row < 0 || !table->item(row, 0) ? QString() : table->item(row, 0)->text();
}

// Every text the page and its boxes showed: labels, cells, tooltips, buttons, fields, boxes.
inline std::vector<QString> shown_texts(const QWidget* page, const RecordingMessageBoxes& boxes) {
    std::vector<QString> out;
    for (const auto* label : page->findChildren<QLabel*>()) out.push_back(label->text());
    for (const auto* table : page->findChildren<QTableWidget*>()) {
        for (int row = 0; row < table->rowCount(); ++row) {
            for (int column = 0; column < table->columnCount(); ++column) {
                out.push_back(table->item(row, column)->text());
                out.push_back(table->item(row, column)->toolTip());
            }
        }
    }
    for (const auto* widget : page->findChildren<QWidget*>()) out.push_back(widget->toolTip());
    for (const auto& box : boxes.shown) {
        out.push_back(box.title);
        out.push_back(box.text);
    }
    return out;
}

}  // namespace quorvel::testing
