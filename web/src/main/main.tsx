import "../global.css";
import "./main.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

const root = document.getElementById("root");
if (!root) throw new Error("Main window root element was not found");
createRoot(root).render(
  <StrictMode>
    <main className="app-placeholder">Tovarindle</main>
  </StrictMode>,
);
