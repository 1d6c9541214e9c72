#pragma once
// The platform's process-messages step: handles every pending event and returns as soon as the
// queue is empty, never waiting for a new one.

void ProcessMessages();
