// A live main dialog for unit tests: the dialog manager runs it on a thread of its own, as the
// program's UI thread, so that the test's calls come from another thread, like the worker's.
#pragma once

#include "../../src/quillmoot.h" // the platform first: it sizes fd_set before the C library's headers
#include <unistd.h>

#include <thread>

#include "module.h"

class LiveDialog {
  public:
    LiveDialog()
    {
        ui_ = std::thread([this] {
            static HINSTANCE__ program = {QuillmootResourceImage, QuillmootResourceImageSize};
            result_ = DialogBoxParamA(&program, MAKEINTRESOURCE(IDD_MAIN), NULL, Procedure, (LPARAM)this);
        });
        while (!__atomic_load_n(&handle_, __ATOMIC_ACQUIRE))
            std::this_thread::yield();
    }
    ~LiveDialog()
    {
        Close();
    }

    HWND handle() const
    {
        return handle_;
    }
    pid_t thread() const
    {
        return thread_;
    } // the dialog's thread, as the system names it

    // Ends the dialog as a click on its close button would, and waits until it is gone.
    INT_PTR Close()
    {
        if (ui_.joinable()) {
            EndDialog(handle_, 0);
            ui_.join();
        }
        return result_;
    }

  private:
    static INT_PTR Procedure(HWND hwnd, UINT message, WPARAM, LPARAM lParam)
    {
        if (message == WM_INITDIALOG) {
            LiveDialog* dialog = reinterpret_cast<LiveDialog*>(lParam);
            dialog->thread_ = gettid();
            __atomic_store_n(&dialog->handle_, hwnd, __ATOMIC_RELEASE);
        }
        return message == WM_INITDIALOG;
    }

    std::thread ui_;
    HWND handle_ = nullptr;
    pid_t thread_ = 0;
    INT_PTR result_ = -2;
};
