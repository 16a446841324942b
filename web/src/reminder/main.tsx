import "../global.css";
import "./reminder.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ErrorBoundary } from "../shared/ErrorBoundary";
import { ReminderPage } from "./ReminderPage";

const root = document.getElementById("root");
if (!root) throw new Error("Reminder window root element was not found");
createRoot(root).render(
  <StrictMode>
    <ErrorBoundary fallback={null}>
      <ReminderPage />
    </ErrorBoundary>
  </StrictMode>,
);
