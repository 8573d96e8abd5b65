// The pool of worker threads that run the select emulation's polling jobs.
//
// A worker is a plain system thread: a job function runs on it with the worker's stop event
// and the job's data, and must touch nothing but that data and system objects. The submitting
// thread reads the data only once the job-done event is set.
#pragma once

#include <winsock2.h>  // before windows.h, as Winsock wants
#include <windows.h>

typedef void (*WORKERFUNC)(HANDLE stop, void *data);
struct WORKER;

// Created by the library's start-up, released by its clean-up.
void vorn_win32_worker_init();
void vorn_win32_worker_cleanup();

// Runs f(stop, data) on a worker of the pool (a new one when none is idle).
WORKER *vorn_win32_worker_job_submit(WORKERFUNC f, void *data);
// Set when the job has ended.
HANDLE vorn_win32_worker_job_event_done(WORKER *w);
// Asks the job to end, through its stop event.
void vorn_win32_worker_job_stop(WORKER *w);
// Waits for the job to end and gives the worker back to the pool.
void vorn_win32_worker_job_finish(WORKER *w);
