// Installation-state questions, answered once per process.
#pragma once

bool IsInstalled();
bool IsReinstall();
