import { useRef, useState } from "react";
import type { ChangeEvent, RefObject } from "react";
import { validateReferenceImage } from "./referenceImage";

export interface ReferenceFile {
  /** The chosen file once it passed every check. */
  file: File | null;
  error: string | null;
  checking: boolean;
  inputRef: RefObject<HTMLInputElement | null>;
  choose: (event: ChangeEvent<HTMLInputElement>) => void;
  remove: () => void;
}

/** A file field whose choice counts only after its checks; only the latest check may answer. */
export function useReferenceFile(): ReferenceFile {
  const [file, setFile] = useState<File | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const generation = useRef(0);
  const inputRef = useRef<HTMLInputElement | null>(null);

  const reset = () => {
    generation.current += 1;
    setFile(null);
    setError(null);
    setChecking(false);
    return generation.current;
  };

  const choose = (event: ChangeEvent<HTMLInputElement>) => {
    const chosen = event.currentTarget.files?.[0] ?? null;
    const g = reset();
    if (!chosen) return;
    setChecking(true);
    void validateReferenceImage(chosen).then((answer) => {
      if (generation.current !== g) return;
      setChecking(false);
      setError(answer);
      if (answer === null) setFile(chosen);
    });
  };

  const remove = () => {
    reset();
    if (inputRef.current) inputRef.current.value = "";
  };

  return { file, error, checking, inputRef, choose, remove };
}
