// The run under -capture: the local capture proxy up, the user told what
// to do, the history link taken from the client's request, the history run
// with it, and fresh links of the same account when it expires.
#pragma once

#include "base/article.hpp"

/// The whole run after the banner under -capture (conf.Url: the link the
/// user gave, if any). The proxy, and the CA's file, last as long as the
/// run.
void Capture_collect(MainConf& conf);

/// Undoes what captures that were killed left on the system (Windows: a
/// CA in the user's Root store, the system proxy), each with one line on
/// standard error; nothing elsewhere. Before any request of the run, so
/// that its requests do not go to a dead capture's proxy.
void Clear_capture_leftovers_of_killed_runs();
